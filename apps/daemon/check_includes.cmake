# Holds every quoted #include of the daemon's sources to the module table.
#
#   cmake -DSRC=<apps/daemon/src> -DTABLE=<module_table.txt> -P check_includes.cmake
#
# TABLE has one line per module: "<module>: <modules it may include>". A
# source file belongs to the module of its first folder. Refused: a file
# outside any module folder, an include that climbs folders ("../"), a bare
# include without its module folder, an include of a module the includer may
# not use, and any include of cli/ from outside cli/. Headers of the shared
# libraries ("quorval/...") are always allowed.

cmake_minimum_required(VERSION 3.25)

file(STRINGS "${TABLE}" table_lines)
set(modules "")
foreach(line IN LISTS table_lines)
  string(REGEX MATCH "^([a-z_]+): (.*)$" _ "${line}")
  list(APPEND modules ${CMAKE_MATCH_1})
  string(REPLACE " " ";" "allowed_${CMAKE_MATCH_1}" "${CMAKE_MATCH_2}")
endforeach()

set(faults "")
file(GLOB_RECURSE files RELATIVE "${SRC}" "${SRC}/*.cpp" "${SRC}/*.hpp" "${SRC}/*.h")
foreach(file IN LISTS files)
  if(NOT file MATCHES "^([a-z_]+)/")
    string(APPEND faults "  ${file}: lies outside any module folder\n")
    continue()
  endif()
  set(module ${CMAKE_MATCH_1})
  if(NOT module IN_LIST modules)
    string(APPEND faults "  ${file}: folder ${module}/ is not a module of the table\n")
    continue()
  endif()
  file(STRINGS "${SRC}/${file}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(line IN LISTS includes)
    string(REGEX MATCH "\"([^\"]+)\"" _ "${line}")
    set(included "${CMAKE_MATCH_1}")
    if(included MATCHES "^quorval/")
      continue()
    endif()
    if(included MATCHES "(^|/)\\.\\.(/|$)")
      string(APPEND faults "  ${file}: includes \"${included}\", which climbs folders\n")
    elseif(NOT included MATCHES "^([a-z_]+)/")
      string(APPEND faults "  ${file}: includes \"${included}\" without its module folder\n")
    else()
      set(target_module ${CMAKE_MATCH_1})
      if(target_module STREQUAL "cli" AND NOT module STREQUAL "cli")
        string(APPEND faults "  ${file}: includes \"${included}\"; nothing outside cli/ includes cli/\n")
      elseif(NOT target_module IN_LIST allowed_${module})
        string(APPEND faults "  ${file}: includes \"${included}\"; ${module} may not use ${target_module}\n")
      endif()
    endif()
  endforeach()
endforeach()

if(faults)
  message(FATAL_ERROR "includes against the module table:\n${faults}")
endif()
list(LENGTH files count)
message(STATUS "${count} files follow the module table")
