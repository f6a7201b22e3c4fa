# The one account this build serves. A deployer sets these at configure time; the process reads
# nothing at run time. The settings are checked here, so that a value that would make every URL
# wrong, or publish a private key, stops the configure, and one that remote servers refuse says so.

set(signpost_placeholder_key "-----BEGIN PUBLIC KEY-----...-----END PUBLIC KEY-----")
string(ASCII 11 12 signpost_vt_ff)
set(signpost_white_space "[ \t\r\n${signpost_vt_ff}]")
set(signpost_key_doc "Public key text the actor document carries (PEM; line breaks allowed)")

find_program(SIGNPOST_OPENSSL openssl DOC "openssl, to check at configure time that the key parses")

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

# The key must be the placeholder or one PEM public-key block, and never anything private. No
# message shows the text: it may be a private key.
function(signpost_check_account_key key)
  if(key STREQUAL signpost_placeholder_key)
    return()
  endif()
  if(key MATCHES "PRIVATE KEY")
    message(FATAL_ERROR
      "The account's public key setting holds a private key (a \"PRIVATE KEY\" block). The actor "
      "document would publish it to every client that asks. Give the public half only: "
      "openssl pkey -in private.pem -pubout -out public.pem, then "
      "-DACCOUNT_PUBLIC_KEY_FILE=public.pem. The key has not been kept in CMakeCache.txt.")
  endif()
  if(NOT key MATCHES "-----BEGIN [^-]*-----")
    string(LENGTH "${key}" length)
    message(FATAL_ERROR
      "The account's public key is not a PEM text (${length} characters without a "
      "\"-----BEGIN\" line). ACCOUNT_PUBLIC_KEY_PEM takes the key's text itself, not a file "
      "name; to give the key as a file, use -DACCOUNT_PUBLIC_KEY_FILE=public.pem.")
  endif()
  set(block "^-----BEGIN (RSA PUBLIC KEY|PUBLIC KEY)-----([A-Za-z0-9+/=\r\n]+)-----END ([A-Z ]+)-----$")
  if(NOT key MATCHES "${block}" OR NOT CMAKE_MATCH_1 STREQUAL CMAKE_MATCH_3)
    # Only the labels are shown: the text itself may be a private key.
    set(labels "")
    string(REGEX MATCHALL "-----BEGIN [^-]*-----" begins "${key}")
    foreach(begin IN LISTS begins)
      string(REGEX REPLACE "^-----BEGIN (.*)-----$" "\"\\1\"" label "${begin}")
      list(APPEND labels "${label}")
    endforeach()
    list(JOIN labels ", " labels)
    message(FATAL_ERROR
      "The account's public key must be one PEM block \"-----BEGIN PUBLIC KEY-----\" (or \"RSA "
      "PUBLIC KEY\") with nothing around it; the text given holds the block(s) ${labels}. "
      "openssl pkey -in private.pem -pubout -out public.pem writes one.")
  endif()
  set(kind "${CMAKE_MATCH_1}")
  if(NOT SIGNPOST_OPENSSL)
    return()
  endif()
  set(scratch "${CMAKE_CURRENT_BINARY_DIR}/CMakeFiles/signpost_key_check.pem")
  file(WRITE "${scratch}" "${key}\n")
  if(kind STREQUAL "RSA PUBLIC KEY")
    set(check rsa -RSAPublicKey_in)
  else()
    set(check pkey -pubin)
  endif()
  execute_process(COMMAND "${SIGNPOST_OPENSSL}" ${check} -noout -in "${scratch}"
                  RESULT_VARIABLE status OUTPUT_QUIET ERROR_QUIET)
  file(REMOVE "${scratch}")
  if(NOT status EQUAL 0)
    list(JOIN check " " check)
    message(FATAL_ERROR
      "The account's public key is a \"${kind}\" block that openssl cannot read as a public key "
      "(openssl ${check} -noout fails on it). Give the file openssl wrote: "
      "openssl pkey -in private.pem -pubout -out public.pem.")
  endif()
endfunction()

# Sets `out` to the text of the key file at `path`, its final line break dropped: a file ends
# with one that is no part of the key. The inner ones stay as they are, CR LF included, which
# file(READ) would turn into LF; hence the bytes are read in hexadecimal.
function(signpost_read_key_file out path)
  file(READ "${path}" hex HEX)
  string(LENGTH "${hex}" length)
  set(text "")
  if(length GREATER 0)
    math(EXPR last "${length} - 2")
    foreach(at RANGE 0 ${last} 2)
      string(SUBSTRING "${hex}" ${at} 2 byte)
      math(EXPR code "0x${byte}")
      if((code LESS 32 AND NOT code EQUAL 10 AND NOT code EQUAL 13) OR code GREATER 126)
        message(FATAL_ERROR
          "ACCOUNT_PUBLIC_KEY_FILE ${path} is not a PEM text file (a DER key? openssl pkey "
          "-pubin -inform DER -in key.der -out public.pem writes its PEM form).")
      endif()
      string(ASCII ${code} char)
      string(APPEND text "${char}")
    endforeach()
  endif()
  string(REGEX REPLACE "\r?\n$" "" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

set(ACCOUNT_USERNAME "alice" CACHE STRING "User name of the account the service makes discoverable")
set(ACCOUNT_DOMAIN "localhost:8008" CACHE STRING "Public host name under which the service is reached")
set(ACCOUNT_PUBLIC_KEY_PEM "${signpost_placeholder_key}" CACHE STRING "${signpost_key_doc}")
# The cache keeps the file's name, never its text, and the build configures again when it changes.
set(ACCOUNT_PUBLIC_KEY_FILE "" CACHE FILEPATH
    "PEM file whose text the actor document carries as its public key (instead of ACCOUNT_PUBLIC_KEY_PEM)")

# The cache holds one line per entry and would cut a key at its first line break, so the cache
# keeps line breaks as the two characters \n (and \r); the build uses the text with real ones.
# A PEM text never holds a backslash, so nothing else can read as an escape.
if(ACCOUNT_PUBLIC_KEY_PEM MATCHES "[\r\n]")
  string(REPLACE "\r" "\\r" signpost_stored_key "${ACCOUNT_PUBLIC_KEY_PEM}")
  string(REPLACE "\n" "\\n" signpost_stored_key "${signpost_stored_key}")
  set(ACCOUNT_PUBLIC_KEY_PEM "${signpost_stored_key}" CACHE STRING "${signpost_key_doc}" FORCE)
endif()
string(REPLACE "\\r" "\r" signpost_key "${ACCOUNT_PUBLIC_KEY_PEM}")
string(REPLACE "\\n" "\n" signpost_key "${signpost_key}")

if(signpost_key MATCHES "PRIVATE KEY")
  # Out of the cache before the configure stops, or CMakeCache.txt would keep the private key.
  set(ACCOUNT_PUBLIC_KEY_PEM "${signpost_placeholder_key}" CACHE STRING "${signpost_key_doc}" FORCE)
  signpost_check_account_key("${signpost_key}")
endif()
if(NOT ACCOUNT_PUBLIC_KEY_FILE STREQUAL "")
  # "Set" means changed from the default: the cache holds the placeholder until someone gives a key.
  if(NOT signpost_key STREQUAL signpost_placeholder_key)
    message(FATAL_ERROR
      "Both ACCOUNT_PUBLIC_KEY_FILE and ACCOUNT_PUBLIC_KEY_PEM are set, and only one can be the "
      "key. Keep the file and drop the text with -UACCOUNT_PUBLIC_KEY_PEM, or drop the file with "
      "-UACCOUNT_PUBLIC_KEY_FILE.")
  endif()
  if(NOT EXISTS "${ACCOUNT_PUBLIC_KEY_FILE}" OR IS_DIRECTORY "${ACCOUNT_PUBLIC_KEY_FILE}")
    message(FATAL_ERROR "ACCOUNT_PUBLIC_KEY_FILE: no such file: ${ACCOUNT_PUBLIC_KEY_FILE}")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${ACCOUNT_PUBLIC_KEY_FILE}")
  signpost_read_key_file(signpost_key "${ACCOUNT_PUBLIC_KEY_FILE}")
endif()
# From here on the variable holds the key text itself, whichever way it was given.
set(ACCOUNT_PUBLIC_KEY_PEM "${signpost_key}")

signpost_check_account("${ACCOUNT_USERNAME}" "${ACCOUNT_DOMAIN}" "${ACCOUNT_PUBLIC_KEY_PEM}"
                       "${ACTOR_JSONLD_CONTEXT}")
