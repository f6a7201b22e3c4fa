signpost_fuzz_target(casefold signpost_text)
# Instrumented objects of the text module; linked first, they leave the archive's copies unused.
if(TARGET signpost_text_fuzzing)
  target_link_libraries(casefold_fuzz PRIVATE signpost_text_fuzzing)
endif()
