# Helpers that keep every library, program and test target shaped alike.
#
#   quorval_library(<name> [DEPS ...] [PRIVATE_DEPS ...])
#     In a folder with include/ and src/: builds quorval_<name> (alias
#     quorval::<name>) from src/*.cpp, or an interface library while src/ is
#     empty.
#
#   quorval_tests(<prefix> [SOURCES ...] [DEPS ...] [LABELS ...])
#     One test program from tests/*_test.cpp (or the given SOURCES), its
#     cases registered with ctest as "<prefix>.<Suite>.<Case>".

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
  # Discovery at test time keeps the build from running every test binary.
  gtest_discover_tests(${target}
    TEST_PREFIX "${prefix}."
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT 300)
endfunction()
