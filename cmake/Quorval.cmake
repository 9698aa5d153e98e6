# Helpers that keep every library, program and test target shaped alike.
#
#   quorval_library(<name> [DEPS ...] [PRIVATE_DEPS ...])
#     In a folder with include/ and src/: builds quorval_<name> (alias
#     quorval::<name>) from src/*.cpp, or an interface library while src/ is
#     empty.
#
#   quorval_tests(<prefix> [SOURCES ...] [DEPS ...] [LABELS ...])
#     One test program from tests/*_test.cpp (or the given SOURCES), its
#     cases registered with ctest as "<prefix>.<Suite>.<Case>", compiled at
#     the test optimisation level with the shared precompiled header.
#
#   quorval_test_optimization(<target>)
#     The test code's optimisation level (see below), for test programs and
#     libraries that only tests link.

function(quorval_warnings target)
  # GCC 12 flags designated initializers that leave defaulted members out;
  # that is how we write option structs, so the warning stays off. It also
  # misreads `"text" + std::string` at -O3 as an overlapping copy
  # (-Wrestrict, a known false positive of that release).
  # Clang 19 (fuzz builds) flags libstdc++ 12's own use of the deprecated
  # get_temporary_buffer inside std::stable_sort.
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Werror -Wno-missing-field-initializers
                                           $<$<CXX_COMPILER_ID:GNU>:-Wno-restrict>
                                           $<$<CXX_COMPILER_ID:Clang>:-Wno-deprecated-declarations>)
endfunction()

function(quorval_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;PRIVATE_DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp")
  set(target quorval_${name})
  if(sources)
    add_library(${target} STATIC ${sources})
    target_include_directories(${target} PUBLIC "${CMAKE_CURRENT_SOURCE_DIR}/include"
                                         PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}/src")
    target_link_libraries(${target} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
    quorval_warnings(${target})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE "${CMAKE_CURRENT_SOURCE_DIR}/include")
    target_link_libraries(${target} INTERFACE ${ARG_DEPS})
  endif()
  add_library(quorval::${name} ALIAS ${target})
endfunction()

# Test code compiles at -Og in RelWithDebInfo: about 40% less compile time
# than -O2, and still debuggable. Debug (and the sanitizer build) keeps -O0.
function(quorval_test_optimization target)
  target_compile_options(${target} PRIVATE $<$<CONFIG:RelWithDebInfo>:-Og>)
endfunction()

# One precompiled header for every test program: gtest, gmock and the
# standard headers most tests include. It is built once, by this object
# library, and reused by each test target (REUSE_FROM). Headers only a few
# tests include (the records codec, nlohmann) cost every test more to load
# than they save the few, so they stay out.
# GCC uses a PCH only when the options match, and crashes on a mismatch it
# does not check (the -O level), so the donor takes exactly the test
# programs' options: the test optimisation level, -fPIE as for executables,
# and gtest's definitions. CMake compiles the users with -Winvalid-pch, which
# -Werror turns into an error: a PCH that GCC refuses stops the build instead
# of silently slowing it.
function(quorval_test_pch)
  if(TARGET quorval_test_pch)
    return()
  endif()
  add_library(quorval_test_pch OBJECT "${PROJECT_SOURCE_DIR}/cmake/test_pch.cpp")
  set_target_properties(quorval_test_pch PROPERTIES POSITION_INDEPENDENT_CODE OFF)
  target_compile_options(quorval_test_pch PRIVATE -fPIE)
  target_link_libraries(quorval_test_pch PRIVATE GTest::gmock GTest::gtest)
  quorval_warnings(quorval_test_pch)
  quorval_test_optimization(quorval_test_pch)
  target_precompile_headers(quorval_test_pch PRIVATE
    <gtest/gtest.h> <gmock/gmock.h>
    <chrono> <expected> <filesystem> <fstream> <map> <optional> <string> <string_view> <vector>)
endfunction()

function(quorval_tests prefix)
  if(NOT QUORVAL_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "DIR;NAME" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT ARG_DIR)
    set(ARG_DIR "${CMAKE_CURRENT_SOURCE_DIR}/tests")
  endif()
  if(ARG_SOURCES)
    set(sources ${ARG_SOURCES})
  else()
    file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${ARG_DIR}/*_test.cpp")
  endif()
  if(NOT sources)
    return()
  endif()
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  if(ARG_NAME)
    set(target ${ARG_NAME})
  else()
    string(REPLACE "." "_" target "${prefix}_tests")
  endif()
  add_executable(${target} ${sources})
  target_include_directories(${target} PRIVATE "${ARG_DIR}")
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  quorval_warnings(${target})
  quorval_test_optimization(${target})
  quorval_test_pch()
  target_precompile_headers(${target} REUSE_FROM quorval_test_pch)
  # Discovery at test time keeps the build from running every test binary.
  gtest_discover_tests(${target}
    TEST_PREFIX "${prefix}."
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT 300)
endfunction()
