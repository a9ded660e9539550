# Helpers shared by every area of the build.

# quarvo_set_version(<target> <a.b.c.d>): the version text compiled into the
# target (see platform/version.h).
function(quarvo_set_version target version)
  string(REPLACE "." ", " commas "${version}")
  target_compile_definitions(${target} PRIVATE QUARVO_FILE_VERSION="${commas}")
endfunction()

# quarvo_module(<target> <sources...>): a shared library that others load by
# path, named without the "lib" prefix (passthru32.so, linkusb.so).
function(quarvo_module target)
  add_library(${target} SHARED ${ARGN})
  set_target_properties(${target} PROPERTIES PREFIX "")
  target_link_options(${target} PRIVATE -Wl,--no-undefined)
endfunction()

# quarvo_test(<target> <sources...> [LIBS <libs...>]): a GoogleTest program
# registered with CTest, one CTest test per test case.
function(quarvo_test target)
  cmake_parse_arguments(QT "" "" "LIBS" ${ARGN})
  add_executable(${target} ${QT_UNPARSED_ARGUMENTS})
  target_link_libraries(${target} PRIVATE GTest::gtest_main GTest::gmock ${QT_LIBS})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST
                       PROPERTIES ENVIRONMENT "QUARVO_PAUSE_SCALE=0.01;QUARVO_BUILD_DIR=${CMAKE_BINARY_DIR}")
endfunction()

# quarvo_fuzz(<name> <sources...> [LIBS <libs...>]): a fuzz target. With
# QUARVO_LIBFUZZER (clang) it is a libFuzzer program; otherwise it is linked
# with a replay driver and runs as a CTest test over its seed corpus plus
# deterministic mutations, so every build exercises the parser.
function(quarvo_fuzz name)
  cmake_parse_arguments(QF "" "" "LIBS" ${ARGN})
  add_executable(${name} ${QF_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE ${QF_LIBS})
  if(QUARVO_LIBFUZZER)
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  else()
    target_sources(${name} PRIVATE ${PROJECT_SOURCE_DIR}/fuzz/replay_main.cpp)
    if(QUARVO_BUILD_TESTS)
      add_test(NAME fuzz.${name}
               COMMAND ${name} ${CMAKE_CURRENT_SOURCE_DIR}/corpus/${name})
    endif()
  endif()
endfunction()
