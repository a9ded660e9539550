# Helpers shared by every area of the build.

# quarvo_set_version(<target> <a.b.c.d>): the version text compiled into the
# target (see platform/version.h).
function(quarvo_set_version target version)
  string(REPLACE "." ", " commas "${version}")
  target_compile_definitions(${target} PRIVATE QUARVO_FILE_VERSION="${commas}")
endfunction()

# quarvo_no_undefined(<target>): a shared library must resolve every symbol
# when linked (-Wl,--no-undefined). Not under clang's sanitizers: clang links
# their run-time into programs only, so a sanitized shared library refers to
# it undefined by design.
function(quarvo_no_undefined target)
  if(NOT (CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND (QUARVO_SANITIZE OR QUARVO_LIBFUZZER)))
    target_link_options(${target} PRIVATE -Wl,--no-undefined)
  endif()
endfunction()

# quarvo_module(<target> <sources...>): a shared library that others load by
# path, named without the "lib" prefix (passthru32.so, linkusb.so).
#
# EXPORTS <names...> limits the library's dynamic symbols to those names (a
# generated version script). Without it, C++ template instances of the
# standard library stay exported, other modules bind to them and the library
# can then never be unloaded by dlclose.
function(quarvo_module target)
  cmake_parse_arguments(QM "" "" "EXPORTS" ${ARGN})
  add_library(${target} SHARED ${QM_UNPARSED_ARGUMENTS})
  set_target_properties(${target} PROPERTIES PREFIX "")
  quarvo_no_undefined(${target})
  if(QM_EXPORTS)
    list(JOIN QM_EXPORTS ";\n    " _syms)
    set(_map ${CMAKE_CURRENT_BINARY_DIR}/${target}.map)
    # Written only when the content changes: a newer map would relink the
    # library after every configure.
    file(CONFIGURE OUTPUT ${_map} CONTENT "{\n  global:\n    ${_syms};\n  local: *;\n};\n" @ONLY)
    target_link_options(${target} PRIVATE -Wl,--version-script=${_map})
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${_map})
  endif()
endfunction()

# Every test runs with TMPDIR set to a folder of this build tree's own
# (short, under the system's temporary folder, so socket paths stay short).
# The fixture "quarvo_tmpdir" empties it before the tests and, after them,
# fails when a test left anything behind (tests/tmpdir.cmake).
string(SHA1 _quarvo_build_hash "${CMAKE_BINARY_DIR}")
string(SUBSTRING "${_quarvo_build_hash}" 0 10 _quarvo_build_hash)
if(DEFINED ENV{TMPDIR} AND IS_DIRECTORY "$ENV{TMPDIR}")
  set(QUARVO_TEST_TMPDIR "$ENV{TMPDIR}/quarvo-tests-${_quarvo_build_hash}")
else()
  set(QUARVO_TEST_TMPDIR "/tmp/quarvo-tests-${_quarvo_build_hash}")
endif()
set(QUARVO_TEST_PROPERTIES ENVIRONMENT "TMPDIR=${QUARVO_TEST_TMPDIR}"
                           FIXTURES_REQUIRED quarvo_tmpdir)

# quarvo_add_test(<add_test arguments...>): add_test with the temporary
# folder of the tests (above).
function(quarvo_add_test)
  cmake_parse_arguments(QA "" "NAME" "" ${ARGN})
  add_test(NAME ${QA_NAME} ${QA_UNPARSED_ARGUMENTS})
  set_tests_properties(${QA_NAME} PROPERTIES ${QUARVO_TEST_PROPERTIES})
endfunction()

# quarvo_test(<target> <sources...> [LIBS <libs...>]): a GoogleTest program
# registered with CTest, one CTest test per test case.
function(quarvo_test target)
  cmake_parse_arguments(QT "" "" "LIBS" ${ARGN})
  add_executable(${target} ${QT_UNPARSED_ARGUMENTS} ${PROJECT_SOURCE_DIR}/tests/test_main.cpp)
  # tests/test_main.cpp sets QUARVO_PAUSE_SCALE and QUARVO_BUILD_DIR (CTest's
  # ENVIRONMENT property cannot carry two variables through discovery).
  target_compile_definitions(${target} PRIVATE QUARVO_TEST_BUILD_DIR="${CMAKE_BINARY_DIR}")
  target_link_libraries(${target} PRIVATE GTest::gtest GTest::gmock ${QT_LIBS})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  # The shared fixtures (tests/support) use the tools' J2534 client.
  if(TARGET tools_common)
    target_link_libraries(${target} PRIVATE tools_common)
  endif()
  # Each test is labelled with its program, so that `ctest -L <program>` runs
  # one program's tests.
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST
                       PROPERTIES ${QUARVO_TEST_PROPERTIES} LABELS ${target})
endfunction()

# quarvo_fuzz(<name> <sources...> [LIBS <libs...>]): a fuzz target (all of
# them: the target fuzz_all). With QUARVO_LIBFUZZER (clang) it is a
# libFuzzer program, run by scripts/fuzz; otherwise it is linked
# with a replay driver and runs as a CTest test over its seed corpus plus
# deterministic mutations, so every build exercises the parser.
function(quarvo_fuzz name)
  cmake_parse_arguments(QF "" "" "LIBS" ${ARGN})
  add_executable(${name} ${QF_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE ${QF_LIBS})
  set_property(GLOBAL APPEND PROPERTY QUARVO_FUZZ_TARGETS ${name})
  if(QUARVO_LIBFUZZER)
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  else()
    target_sources(${name} PRIVATE ${PROJECT_SOURCE_DIR}/fuzz/replay_main.cpp)
    if(QUARVO_BUILD_TESTS)
      quarvo_add_test(NAME fuzz.${name}
               COMMAND ${name} ${CMAKE_CURRENT_SOURCE_DIR}/corpus/${name})
    endif()
  endif()
endfunction()
