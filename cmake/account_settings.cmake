# The one account this build serves. A deployer sets these at configure time; the process reads
# nothing at run time. The settings are checked here, so that a value that would make every URL
# wrong, or publish a private key, stops the configure, and one that remote servers refuse says so.
# How the key is given and kept is account_key.cmake's; account_header.cmake writes account.h.

# What the key setting holds until someone gives a key: the shape of one, with no key inside.
set(signpost_placeholder_key "-----BEGIN PUBLIC KEY-----...-----END PUBLIC KEY-----")
set(signpost_key_doc "Public key text the actor document carries (PEM; line breaks allowed)")

set(ACCOUNT_USERNAME "alice" CACHE STRING "User name of the account the service makes discoverable")
set(ACCOUNT_DOMAIN "localhost:8008" CACHE STRING
    "Host of the account's address, and the public host name under which the service is reached unless ACCOUNT_WEB_DOMAIN is set")
set(ACCOUNT_WEB_DOMAIN "" CACHE STRING
    "Public host name of the service when it is not ACCOUNT_DOMAIN (the handle on one host, the service on another); empty: ACCOUNT_DOMAIN")
set(ACCOUNT_PUBLIC_KEY_PEM "${signpost_placeholder_key}" CACHE STRING "${signpost_key_doc}")
# The cache keeps the file's name, never its text, and the build configures again when it changes.
set(ACCOUNT_PUBLIC_KEY_FILE "" CACHE FILEPATH
    "PEM file whose text the actor document carries as its public key (instead of ACCOUNT_PUBLIC_KEY_PEM)")

# From here on ACCOUNT_PUBLIC_KEY_PEM holds the key text itself, whichever way it was given.
include(${CMAKE_CURRENT_LIST_DIR}/account_key.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/account_header.cmake)

string(ASCII 11 12 signpost_vt_ff)
set(signpost_white_space "[ \t\r\n${signpost_vt_ff}]")

# Stops the configure where the account's settings would give wrong URLs or publish a private
# key, and warns, naming the servers, where remote servers would refuse the account. Takes the
# values as the build uses them (the key with real line breaks), so any build of the entry point
# can check its own.
function(signpost_check_account username domain key jsonld_context)
  # Refusals: nothing built from these would work for anyone.
  if(username STREQUAL "")
    message(FATAL_ERROR "ACCOUNT_USERNAME is empty: the account would have no address.")
  endif()
  if(domain STREQUAL "")
    message(FATAL_ERROR
      "ACCOUNT_DOMAIN is empty: every URL would read https:///users/${username}. Give the public "
      "host name, for instance -DACCOUNT_DOMAIN=social.example.")
  endif()
  if(domain MATCHES "://")
    message(FATAL_ERROR
      "ACCOUNT_DOMAIN \"${domain}\" holds a scheme: every URL would read "
      "https://${domain}/users/${username}. Give the host name alone, for instance "
      "-DACCOUNT_DOMAIN=social.example; the service always writes https://.")
  endif()
  if(domain MATCHES "${signpost_white_space}")
    message(FATAL_ERROR
      "ACCOUNT_DOMAIN \"${domain}\" holds white space, which no URL or host name may hold.")
  endif()
  signpost_check_account_key("${key}")

  # Warnings: the service works, but some servers will not take the account.
  # The host part is what precedes the port: "localhost" in "localhost:8008", "[::1]" in
  # "[::1]:8008".
  set(host "${domain}")
  set(has_port FALSE)
  if(domain MATCHES "^\\[")
    set(split "^(\\[[^]]*\\]):(.*)$")
  else()
    set(split "^([^:]*):(.*)$")
  endif()
  if(domain MATCHES "${split}")
    set(host "${CMAKE_MATCH_1}")
    set(port "${CMAKE_MATCH_2}")
    set(has_port TRUE)
  endif()
  string(TOLOWER "${host}" lower_host)
  if(lower_host STREQUAL "localhost")
    set(local TRUE)
  else()
    set(local FALSE)
  endif()

  if(key STREQUAL signpost_placeholder_key AND NOT local)
    message(WARNING
      "ACCOUNT_PUBLIC_KEY_PEM is the placeholder, not a key, and ACCOUNT_DOMAIN \"${domain}\" is "
      "not localhost. GoToSocial cannot decode it as an RSA key and Fedify cannot import it: both "
      "refuse the account. Make a key pair and give its public half with "
      "-DACCOUNT_PUBLIC_KEY_FILE=public.pem.")
  endif()
  if(has_port AND NOT local)
    message(WARNING
      "ACCOUNT_DOMAIN \"${domain}\" holds a port (\":${port}\"). Mastodon looks the account up "
      "again at the host without the port, and Pleroma and Akkoma allow no \":\" in an account's "
      "address: the three refuse the account. Serve it on port 443 behind a proxy and give the "
      "host name alone.")
  endif()
  if(domain MATCHES "[/@]")
    message(WARNING
      "ACCOUNT_DOMAIN \"${domain}\" holds a \"/\" or \"@\": the address "
      "acct:${username}@${domain} then has no plain host part, and every URL puts a path or a "
      "user part between the host and /users/. Mastodon takes the domain from the host of the "
      "actor's id, and Pleroma and Akkoma want user@host with one \"@\": they refuse the "
      "account. Give the host name alone.")
  endif()
  if(domain MATCHES "[A-Z]")
    message(WARNING
      "ACCOUNT_DOMAIN \"${domain}\" holds upper-case letters. Servers lower-case host names "
      "before they compare, while the service writes the domain into every URL as given: Akkoma "
      "compares the actor's id with the lower-cased URL it fetched and refuses the account. "
      "Write the domain in lower case.")
  endif()

  set(named_fault FALSE)
  if(username MATCHES "@")
    set(named_fault TRUE)
    message(WARNING
      "ACCOUNT_USERNAME \"${username}\" holds an \"@\", so the address acct:${username}@${domain} "
      "holds more than one. Mastodon, Misskey, Pleroma and Akkoma refuse the account.")
  endif()
  if(username MATCHES "/")
    set(named_fault TRUE)
    message(WARNING
      "ACCOUNT_USERNAME \"${username}\" holds a \"/\", so the actor's URL "
      "https://${domain}/users/${username} has more than one segment after /users/, and the "
      "service's own route answers 404 for it: no server finds the actor.")
  endif()
  if(username MATCHES "${signpost_white_space}")
    set(named_fault TRUE)
    message(WARNING
      "ACCOUNT_USERNAME \"${username}\" holds white space, which goes into the URLs unencoded: "
      "they are not valid URLs, and no server fetches the actor.")
  endif()
  # Mastodon's rule for user names; Misskey's is close to it.
  string(TOLOWER "${username}" lower_username)
  if(NOT named_fault AND NOT lower_username MATCHES "^[a-z0-9_]+([.-]+[a-z0-9_]+)*$")
    message(WARNING
      "ACCOUNT_USERNAME \"${username}\" is not a user name that Mastodon accepts (letters, digits "
      "and \"_\", with \".\" or \"-\" only between them): Mastodon refuses the account, and "
      "Misskey, whose rule is much the same, most likely too.")
  endif()

  if(NOT jsonld_context)
    message(WARNING
      "ACTOR_JSONLD_CONTEXT is OFF: the actor document has no \"@context\". Mastodon, GoToSocial "
      "and Misskey refuse such an actor and Fedify reads it as a bare object, not a Person: the "
      "four will not find the account.")
  endif()
endfunction()

# The handle on one host, the service on another: both must be host names as they stand in a
# URL's authority and in an address, for the servers compare them with what they fetched (the
# web domain is matched in the actor's URL by ASCII case only). A port cannot be one of them:
# Mastodon, Pleroma and Akkoma refuse an address with one, and the second host exists for the
# address. Stops the configure otherwise; warns where GoToSocial drops the shared inbox.
function(signpost_check_web_domain domain web_domain)
  set(label "[a-z0-9]([a-z0-9-]*[a-z0-9])?")
  foreach(setting ACCOUNT_DOMAIN ACCOUNT_WEB_DOMAIN)
    if(setting STREQUAL "ACCOUNT_DOMAIN")
      set(value "${domain}")
      set(role "the host of the account's address, with ACCOUNT_WEB_DOMAIN set")
    else()
      set(value "${web_domain}")
      set(role "the host of every URL")
    endif()
    if(value MATCHES "^${label}(\\.${label})*$")
      continue()
    endif()
    if(value STREQUAL "")
      set(why "is empty")
    elseif(value MATCHES "://")
      set(why "holds a scheme")
    elseif(value MATCHES ":")
      set(why "holds a port: Mastodon, Pleroma and Akkoma refuse an address with one, and the service is reached on port 443 behind its proxy")
    elseif(value MATCHES "[A-Z]")
      set(why "holds upper-case letters, which servers lower-case before they compare")
    else()
      set(why "is not a bare host name (labels of a-z, 0-9 and \"-\", joined by \".\")")
    endif()
    message(FATAL_ERROR
      "${setting} \"${value}\" ${why}. It is ${role}: give a bare lower-case host name, for "
      "instance -DACCOUNT_DOMAIN=example.org -DACCOUNT_WEB_DOMAIN=social.example.org.")
  endforeach()
  if(domain STREQUAL web_domain)
    message(FATAL_ERROR
      "ACCOUNT_WEB_DOMAIN \"${web_domain}\" is ACCOUNT_DOMAIN itself. Leave ACCOUNT_WEB_DOMAIN "
      "empty when the service is reached under the account's domain.")
  endif()

  # GoToSocial keeps the actor's shared inbox only on a host that ends in the same two labels
  # or more as the account's domain.
  string(REPLACE "." ";" a "${domain}")
  string(REPLACE "." ";" b "${web_domain}")
  list(REVERSE a)
  list(REVERSE b)
  list(LENGTH a na)
  list(LENGTH b nb)
  set(shared 0)
  while(shared LESS na AND shared LESS nb)
    list(GET a ${shared} x)
    list(GET b ${shared} y)
    if(NOT x STREQUAL y)
      break()
    endif()
    math(EXPR shared "${shared} + 1")
  endwhile()
  if(shared LESS 2)
    message(WARNING
      "ACCOUNT_WEB_DOMAIN \"${web_domain}\" is not a subdomain of ACCOUNT_DOMAIN \"${domain}\" "
      "and shares fewer than two labels with it: GoToSocial then drops the actor's shared inbox, "
      "and delivers to each follower's inbox alone. A host such as social.${domain} avoids it.")
  endif()
endfunction()

if(NOT ACCOUNT_WEB_DOMAIN STREQUAL "")
  signpost_check_web_domain("${ACCOUNT_DOMAIN}" "${ACCOUNT_WEB_DOMAIN}")
endif()
signpost_check_account("${ACCOUNT_USERNAME}" "${ACCOUNT_DOMAIN}" "${ACCOUNT_PUBLIC_KEY_PEM}"
                       "${ACTOR_JSONLD_CONTEXT}")
