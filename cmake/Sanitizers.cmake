# TL_SANITIZE applies one sanitizer set to every target of the build, so that
# the tests run against an instrumented driver.
if(TL_SANITIZE)
  string(REPLACE "," ";" _tl_san_list "${TL_SANITIZE}")
  set(_tl_san_flags -fsanitize=${TL_SANITIZE} -fno-omit-frame-pointer)
  if("undefined" IN_LIST _tl_san_list)
    list(APPEND _tl_san_flags -fno-sanitize-recover=undefined)
  endif()
  add_compile_options(${_tl_san_flags})
  add_link_options(-fsanitize=${TL_SANITIZE})
  # The sanitizer runtime comes with the executable; a sanitized shared
  # library keeps references to it undefined.
  # A sanitized shared library cannot be linked with --no-undefined against
  # the runtime that the executable brings.
  set(TL_SANITIZED ON)
else()
  set(TL_SANITIZED OFF)
endif()

# A fuzzing build (clang only) instruments all code for coverage; the fuzz
# targets themselves link the libFuzzer driver.
if(TL_BUILD_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "TL_BUILD_FUZZ needs clang")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link)
  add_custom_target(tl_fuzzers)
endif()
