# account.h: the account's settings as C++ constants, for each build of the entry point.

# Sets `out` to `text` written as the inside of a C++ string literal: backslash, quotation mark
# and every control byte escaped, the latter in octal (three digits, so a digit after it cannot
# extend the escape). A raw string literal would not do: compilers turn CR LF inside it into LF.
function(signpost_cxx_literal out text)
  string(REPLACE "\\" "\\\\" text "${text}")
  string(REPLACE "\"" "\\\"" text "${text}")
  foreach(code RANGE 1 31)
    string(ASCII ${code} byte)
    math(EXPR high "${code} / 8")
    math(EXPR low "${code} % 8")
    string(REPLACE "${byte}" "\\0${high}${low}" text "${text}")
  endforeach()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# Writes `dir`/account.h from src/account.h.in with the settings ACCOUNT_USERNAME,
# ACCOUNT_DOMAIN, ACCOUNT_WEB_DOMAIN, ACCOUNT_PUBLIC_KEY_PEM (the key text with real line breaks) and
# ACTOR_JSONLD_CONTEXT as they stand in the caller's scope: a test builds the entry point for an
# account of its own by setting them in a block() around the call.
function(signpost_account_header dir)
  signpost_cxx_literal(ACCOUNT_USERNAME_LITERAL "${ACCOUNT_USERNAME}")
  signpost_cxx_literal(ACCOUNT_DOMAIN_LITERAL "${ACCOUNT_DOMAIN}")
  signpost_cxx_literal(ACCOUNT_WEB_DOMAIN_LITERAL "${ACCOUNT_WEB_DOMAIN}")
  signpost_cxx_literal(ACCOUNT_PUBLIC_KEY_PEM_LITERAL "${ACCOUNT_PUBLIC_KEY_PEM}")
  if(ACTOR_JSONLD_CONTEXT)
    set(ACTOR_JSONLD_CONTEXT_LITERAL true)
  else()
    set(ACTOR_JSONLD_CONTEXT_LITERAL false)
  endif()
  configure_file(${PROJECT_SOURCE_DIR}/src/account.h.in ${dir}/account.h @ONLY)
endfunction()

# Builds `target`, the writer of the static well-known files, for the account whose account.h is
# in `generated_dir`, and has it write `out_dir`/webfinger and `out_dir`/host-meta whenever the
# build runs (src/well_known.cpp says what they hold).
function(signpost_well_known_files target generated_dir out_dir)
  add_executable(${target} ${PROJECT_SOURCE_DIR}/src/well_known.cpp)
  target_include_directories(${target} PRIVATE ${generated_dir})
  target_link_libraries(${target} PRIVATE signpost_flags signpost_finger signpost_json)
  add_custom_command(
    OUTPUT ${out_dir}/webfinger ${out_dir}/host-meta
    COMMAND ${CMAKE_COMMAND} -E make_directory ${out_dir}
    COMMAND ${target} ${out_dir}
    DEPENDS ${target}
    COMMENT "Writing ${out_dir}/webfinger and host-meta")
  add_custom_target(${target}_files ALL DEPENDS ${out_dir}/webfinger ${out_dir}/host-meta)
endfunction()
