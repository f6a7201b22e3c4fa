# The account's public key: the text given in ACCOUNT_PUBLIC_KEY_PEM or read from the file
# ACCOUNT_PUBLIC_KEY_FILE, kept out of the cache when it is private, and checked to be one PEM
# public-key block that openssl (where there is one) can read. Included by account_settings.cmake
# after the cache variables; leaves the key text, with real line breaks, in
# ACCOUNT_PUBLIC_KEY_PEM.

find_program(SIGNPOST_OPENSSL openssl DOC "openssl, to check at configure time that the key parses")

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
