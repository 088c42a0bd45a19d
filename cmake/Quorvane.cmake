# The code under test, the programs and the benchmarks share one precompiled header of the standard headers
# most of their sources include: parsing them is about a third of a library object's compile time. Sources
# built with other code-generation flags (the vector code) are kept out of it with quorvane_no_pch.
if(NOT QUORVANE_FUZZ)
  add_library(quorvane_pch OBJECT ${CMAKE_CURRENT_LIST_DIR}/pch.cc)
  target_precompile_headers(quorvane_pch PRIVATE <algorithm> <array> <atomic> <charconv> <chrono> <cstddef>
    <cstdint> <cstdlib> <cstring> <expected> <filesystem> <fstream> <functional> <iostream> <map> <memory>
    <mutex> <optional> <set> <span> <sstream> <string> <string_view> <system_error> <thread> <tuple>
    <utility> <vector>)
endif()

# quorvane_use_pch(target): the target's sources reuse the shared precompiled header.
function(quorvane_use_pch target)
  if(TARGET quorvane_pch)
    target_precompile_headers(${target} REUSE_FROM quorvane_pch)
  endif()
endfunction()

# quorvane_library(name SOURCES... DEPS ... [NO_PCH]): one library per package, includes from the project root.
# NO_PCH: for a library whose flags differ from the rest (the precompiled header must be built with the same).
function(quorvane_library name)
  cmake_parse_arguments(ARG "NO_PCH" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  if(NOT ARG_NO_PCH)
    quorvane_use_pch(${name})
  endif()
endfunction()

# Test sources are compiled for a quick build: unoptimised, line tables only (backtraces still name the line).
# The code under test keeps the build type's optimisation. Most of a test file's compile time is spent in
# GoogleTest's macros and templates, so every test binary shares one precompiled header of them.
set(QUORVANE_TEST_COMPILE_OPTIONS -O0 -g1)
if(QUORVANE_SANITIZE)
  # Test sources keep AddressSanitizer but not UBSan's checks, which take a third of their compile time
  # unoptimised; the code under test keeps both.
  list(APPEND QUORVANE_TEST_COMPILE_OPTIONS -fno-sanitize=undefined)
endif()
if(NOT QUORVANE_FUZZ)
  add_library(quorvane_test_pch OBJECT ${CMAKE_CURRENT_LIST_DIR}/test_pch.cc)
  target_link_libraries(quorvane_test_pch PRIVATE GTest::gmock GTest::gtest)
  target_compile_options(quorvane_test_pch PRIVATE ${QUORVANE_TEST_COMPILE_OPTIONS})
  target_precompile_headers(quorvane_test_pch PRIVATE <gmock/gmock.h> <gtest/gtest.h> <chrono> <cstdint>
    <expected> <filesystem> <fstream> <functional> <map> <memory> <optional> <span> <sstream> <string>
    <string_view> <thread> <vector>)
endif()

# quorvane_test(name SOURCES... DEPS ... [RESOURCE_LOCK lock]): a GoogleTest binary registered with CTest. Tests
# of a binary with a RESOURCE_LOCK never run at the same time as other tests holding that lock (a fixed port).
function(quorvane_test name)
  cmake_parse_arguments(ARG "" "RESOURCE_LOCK" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  target_compile_options(${name} PRIVATE ${QUORVANE_TEST_COMPILE_OPTIONS})
  if(TARGET quorvane_test_pch)
    target_precompile_headers(${name} REUSE_FROM quorvane_test_pch)
  endif()
  # gtest_discover_tests (CMake 3.25) writes a list-valued property out as separate words, so an
  # ENVIRONMENT of two entries would reach only its first. The properties are set instead by a script CTest
  # reads after the discovered tests, which keeps each list whole.
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60)
  set(environment "QUORVANE_BUILD_DIR=${PROJECT_BINARY_DIR};QUORVANE_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  set(properties "ENVIRONMENT [==[${environment}]==]")
  if(ARG_RESOURCE_LOCK)
    string(APPEND properties " RESOURCE_LOCK [==[${ARG_RESOURCE_LOCK}]==]")
  endif()
  set(script "${CMAKE_CURRENT_BINARY_DIR}/${name}_properties.cmake")
  file(WRITE "${script}"
       "if(${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES ${properties})\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${script}")
endfunction()

# quorvane_program(name SOURCES... DEPS ...): one of the suite's programs, built into bin/.
function(quorvane_program name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin)
  quorvane_use_pch(${name})
endfunction()
