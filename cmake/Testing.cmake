# Helpers for the project's tests.
#
# tl_add_gtest(<target> SOURCES <files...> [LIBS <libs...>] [LABELS <labels...>]
#              [RESOURCE_LOCK <locks...>] [ENVIRONMENT <vars...>] [TIMEOUT <s>])
#   One GoogleTest program; every test case becomes its own CTest test with
#   the given labels (always also "unit" unless another main label is given).
#   RESOURCE_LOCK serialises tests that share a fixed path such as the debug
#   log's configuration file.
#
# tl_add_fuzz(<target> SOURCES <files...> [LIBS <libs...>] [SECONDS <n>])
#   A libFuzzer target (only in a TL_BUILD_FUZZ build) and a time-bounded
#   CTest run of it under the label "fuzz".
include(GoogleTest)

function(tl_add_gtest target)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS;RESOURCE_LOCK;ENVIRONMENT" ${ARGN})
  add_executable(${target} ${T_SOURCES})
  target_link_libraries(${target} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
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
  cmake_parse_arguments(F "" "SECONDS" "SOURCES;LIBS" ${ARGN})
  if(NOT TL_BUILD_FUZZ)
    return()
  endif()
  if(NOT F_SECONDS)
    set(F_SECONDS 30)
  endif()
  add_executable(${target} ${F_SOURCES})
  target_compile_options(${target} PRIVATE -fsanitize=fuzzer)
  target_link_options(${target} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${target} PRIVATE ${F_LIBS})
  add_dependencies(tl_fuzzers ${target})
  set(corpus ${CMAKE_CURRENT_BINARY_DIR}/${target}_corpus)
  file(MAKE_DIRECTORY ${corpus})
  # Seeds, when present, lie in corpus/<target>/ beside the CMakeLists.txt.
  set(seeds ${CMAKE_CURRENT_SOURCE_DIR}/corpus/${target})
  if(NOT EXISTS ${seeds})
    set(seeds "")
  endif()
  add_test(NAME ${target}
           COMMAND $<TARGET_FILE:${target}> -max_total_time=${F_SECONDS} -timeout=10
                   -rss_limit_mb=2048 -print_final_stats=1 ${corpus} ${seeds})
  set_tests_properties(${target} PROPERTIES LABELS fuzz TIMEOUT 900)
endfunction()
