# Helpers for the project's tests.
#
# tl_add_gtest(<target> SOURCES <files...> [LIBS <libs...>] [LABELS <labels...>]
#              [RESOURCE_LOCK <locks...>] [ENVIRONMENT <vars...>] [TIMEOUT <s>]
#              [EXECUTOR <command...>] [RUNTIME_DIR <dir>] [NO_LIBJPEG_TURBO])
#   One GoogleTest program; every test case becomes its own CTest test with
#   the given labels (always also "unit" unless another main label is given).
#   RESOURCE_LOCK serialises tests that share a fixed path such as the debug
#   log's configuration file. EXECUTOR runs the program (the listing of its
#   cases too) through a command, e.g. ${TL_UMOCKDEV_EXECUTOR}. A program
#   that contains the image library gets "libjpeg-turbo.so" beside it
#   (cmake/LibjpegTurbo.cmake) unless NO_LIBJPEG_TURBO; RUNTIME_DIR puts the
#   program into a folder of its own.
#
# TL_UMOCKDEV_EXECUTOR
#   The command that runs a program under umockdev's preload library, which
#   redirects /sys and /dev into a test bed. In an ASan build the sanitizer
#   runtime is preloaded ahead of it, since ASan must come first.
#
# tl_add_fuzz(<target> SOURCES <files...> [LIBS <libs...>] [SECONDS <n>]
#             [DICT <file>])
#   A libFuzzer target (only in a TL_BUILD_FUZZ build) and a time-bounded
#   CTest run of it under the label "fuzz". DICT names a libFuzzer
#   dictionary (relative to the calling CMakeLists.txt) given to every run.
include(GoogleTest)

set(_tl_umockdev_preload libumockdev-preload.so.0)
if(TL_SANITIZE MATCHES "address")
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libasan.so
                  OUTPUT_VARIABLE _tl_asan_runtime OUTPUT_STRIP_TRAILING_WHITESPACE)
  # A static runtime (clang's default) needs no place in the preload list.
  if(IS_ABSOLUTE "${_tl_asan_runtime}" AND EXISTS "${_tl_asan_runtime}")
    set(_tl_umockdev_preload "${_tl_asan_runtime}:${_tl_umockdev_preload}")
  endif()
endif()
set(TL_UMOCKDEV_EXECUTOR env LD_PRELOAD=${_tl_umockdev_preload})

function(tl_add_gtest target)
  cmake_parse_arguments(T "NO_LIBJPEG_TURBO" "TIMEOUT;RUNTIME_DIR"
                        "SOURCES;LIBS;LABELS;RESOURCE_LOCK;ENVIRONMENT;EXECUTOR" ${ARGN})
  add_executable(${target} ${T_SOURCES})
  if(T_RUNTIME_DIR)
    set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${T_RUNTIME_DIR})
  endif()
  if(NOT T_NO_LIBJPEG_TURBO)
    tl_contains_imagelib(with_imagelib ${T_LIBS})
    if(with_imagelib)
      tl_place_libjpeg_turbo(${target})
    endif()
  endif()
  target_link_libraries(${target} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  if(T_EXECUTOR)
    # Discovery and every test run through it; it must be set before them.
    set_property(TARGET ${target} PROPERTY CROSSCOMPILING_EMULATOR ${T_EXECUTOR})
  endif()
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       TEST_LIST ${target}_TESTS)
  # Properties with list values do not survive gtest_discover_tests' own
  # PROPERTIES option, so a second include file sets them on the discovered
  # tests once they are known.
  set(props "LABELS [==[${T_LABELS}]==] TIMEOUT ${T_TIMEOUT}")
  if(T_RESOURCE_LOCK)
    string(APPEND props " RESOURCE_LOCK [==[${T_RESOURCE_LOCK}]==]")
  endif()
  if(T_ENVIRONMENT)
    string(APPEND props " ENVIRONMENT [==[${T_ENVIRONMENT}]==]")
  endif()
  set(file ${CMAKE_CURRENT_BINARY_DIR}/${target}_props.cmake)
  file(WRITE ${file}
    "if(${target}_TESTS)\n  set_tests_properties(\${${target}_TESTS} PROPERTIES ${props})\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${file})
endfunction()

function(tl_add_fuzz target)
  cmake_parse_arguments(F "" "SECONDS;DICT" "SOURCES;LIBS" ${ARGN})
  if(NOT TL_BUILD_FUZZ)
    return()
  endif()
  if(NOT F_SECONDS)
    set(F_SECONDS 30)
  endif()
  add_executable(${target} ${F_SOURCES})
  tl_contains_imagelib(with_imagelib ${F_LIBS})
  if(with_imagelib)
    tl_place_libjpeg_turbo(${target})
  endif()
  target_compile_options(${target} PRIVATE -fsanitize=fuzzer)
  target_link_options(${target} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${target} PRIVATE ${F_LIBS})
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  add_dependencies(tl_fuzzers ${target})
  set(corpus ${CMAKE_CURRENT_BINARY_DIR}/${target}_corpus)
  file(MAKE_DIRECTORY ${corpus})
  # Seeds, when present, lie in corpus/<target>/ beside the CMakeLists.txt.
  set(seeds ${CMAKE_CURRENT_SOURCE_DIR}/corpus/${target})
  if(NOT EXISTS ${seeds})
    set(seeds "")
  endif()
  set(dict "")
  if(F_DICT)
    set(dict -dict=${CMAKE_CURRENT_SOURCE_DIR}/${F_DICT})
  endif()
  # The seeds stay the last argument: scripts/fuzz.sh finds them there.
  add_test(NAME ${target}
           COMMAND $<TARGET_FILE:${target}> -max_total_time=${F_SECONDS} -timeout=10
                   -rss_limit_mb=2048 -print_final_stats=1 ${dict} ${corpus} ${seeds})
  set_tests_properties(${target} PROPERTIES LABELS fuzz TIMEOUT 900)
endfunction()
