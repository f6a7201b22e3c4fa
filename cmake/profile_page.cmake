# profile.html: the page a person meets at the account's profile URL, https://DOMAIN/@USER, which
# the proxy serves to browsers (signpost has no route for it). It names the account, says how to
# follow it, and carries the alternate link by which Mastodon, Misskey and Fedify get from the
# page to the actor when the page's URL is pasted into their search.

# Sets `out` to `text` written for HTML text or a quoted attribute value: &, <, >, " and '
# as character references, everything else (UTF-8 included) as it is.
function(signpost_html_escape out text)
  string(REPLACE "&" "&amp;" text "${text}")
  string(REPLACE "<" "&lt;" text "${text}")
  string(REPLACE ">" "&gt;" text "${text}")
  string(REPLACE "\"" "&quot;" text "${text}")
  string(REPLACE "'" "&#39;" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# Writes the page to the file `output` from deploy/profile/profile.html.in, with ACCOUNT_USERNAME,
# ACCOUNT_DOMAIN and ACCOUNT_WEB_DOMAIN as they stand in the caller's scope (a test writes pages
# for accounts of its own by setting them in a block() around the call). The alternate link's
# href is the actor's id exactly as the actor document gives it, on the service's host where that
# is not the handle's: Mastodon fetches the href as written and wants the document's id to equal
# it. The handle keeps the handle's domain.
function(signpost_profile_page output)
  set(host "${ACCOUNT_WEB_DOMAIN}")
  if(host STREQUAL "")
    set(host "${ACCOUNT_DOMAIN}")
  endif()
  signpost_html_escape(PROFILE_NAME "${ACCOUNT_USERNAME}")
  signpost_html_escape(PROFILE_HANDLE "@${ACCOUNT_USERNAME}@${ACCOUNT_DOMAIN}")
  signpost_html_escape(PROFILE_ACTOR "https://${host}/users/${ACCOUNT_USERNAME}")
  configure_file(${PROJECT_SOURCE_DIR}/deploy/profile/profile.html.in ${output} @ONLY)
endfunction()
