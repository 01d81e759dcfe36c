# The walls between the libraries under src/, checked against the one layer
# table of docs/ARCHITECTURE.md. Run by CTest:
#
#   cmake -DLAYERS=<build>/layers.txt -DTABLE=docs/ARCHITECTURE.md
#         -DSOURCE=<source dir> -DCXX=<compiler> -DWORK=<scratch dir>
#         [-DPLANT=<lib>:<header>] -P check_layers.cmake
#
# For every library it asks the compiler, with the library's own include
# path, which libraries' headers it can reach (__has_include), and fails
# where that differs from the table's "may use" column; then it checks every
# `#include "<lib>/…"` of the library's sources against the same set, so a
# wrong include is named with its file and line. PLANT adds a source to
# <lib> that includes <header> and turns the check around: it passes only
# when the include is reported and the compiler refuses it (the walls are
# real, not just a script's opinion).

cmake_minimum_required(VERSION 3.25)

foreach(var LAYERS TABLE SOURCE CXX WORK)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "check_layers: -D${var}=… is required")
  endif()
endforeach()

set(failures "")
macro(wall_broken text)
  list(APPEND failures "${text}")
endmacro()

# name=dir|dir|… per library, in the order the build adds them.
file(STRINGS "${LAYERS}" layer_lines)
set(libraries "")
foreach(line IN LISTS layer_lines)
  string(REGEX MATCH "^([a-z]+)=(.*)$" _ "${line}")
  set(lib "${CMAKE_MATCH_1}")
  string(REPLACE "|" ";" dirs "${CMAKE_MATCH_2}")
  list(APPEND libraries ${lib})
  set(dirs_${lib} ${dirs})
endforeach()

# The table's rows: | `src/<lib>/` | owns | may use |.
file(STRINGS "${TABLE}" table_lines REGEX "^\\| `src/[a-z]+/` \\|")
foreach(line IN LISTS table_lines)
  string(REGEX MATCH "^\\| `src/([a-z]+)/` \\|.*\\| ([^|]*) \\|$" _ "${line}")
  set(lib "${CMAKE_MATCH_1}")
  string(REPLACE "," ";" used "${CMAKE_MATCH_2}")
  set(table_${lib} "")
  set(in_table_${lib} TRUE)
  foreach(item IN LISTS used)
    string(STRIP "${item}" item)
    if(item IN_LIST libraries)
      list(APPEND table_${lib} ${item})
    endif()
  endforeach()
endforeach()

# One header of each library, to ask for.
foreach(lib IN LISTS libraries)
  file(GLOB headers RELATIVE "${SOURCE}/src" "${SOURCE}/src/${lib}/*.h")
  list(SORT headers)
  list(GET headers 0 probe_${lib})
endforeach()

set(plant_lib "")
if(DEFINED PLANT)
  string(REGEX MATCH "^([a-z]+):(.+)$" _ "${PLANT}")
  set(plant_lib "${CMAKE_MATCH_1}")
  set(plant_header "${CMAKE_MATCH_2}")
endif()

file(MAKE_DIRECTORY "${WORK}")
foreach(lib IN LISTS libraries)
  if(NOT in_table_${lib})
    wall_broken("src/${lib}/ has no row in the layer table of ${TABLE}")
    continue()
  endif()
  set(flags "")
  foreach(dir IN LISTS dirs_${lib})
    list(APPEND flags "-I${dir}")
  endforeach()

  # What the compiler lets the library include.
  set(probe "")
  foreach(other IN LISTS libraries)
    string(APPEND probe "#if __has_include(\"${probe_${other}}\")\nvisible ${other}\n#endif\n")
  endforeach()
  file(WRITE "${WORK}/${lib}_visible.cpp" "${probe}")
  execute_process(COMMAND "${CXX}" -std=c++23 -E -P ${flags} "${WORK}/${lib}_visible.cpp"
                  OUTPUT_VARIABLE seen ERROR_VARIABLE errors RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    wall_broken("${lib}: the compiler could not run the probe: ${errors}")
    continue()
  endif()
  string(REGEX MATCHALL "visible [a-z]+" seen "${seen}")
  string(REPLACE "visible " "" seen "${seen}")
  list(REMOVE_ITEM seen ${lib})
  foreach(other IN LISTS seen)
    if(NOT other IN_LIST table_${lib})
      wall_broken("orvane_${lib} can include ${other}/ headers, which the layer table does not let it use")
    endif()
  endforeach()
  foreach(other IN LISTS table_${lib})
    if(NOT other IN_LIST seen)
      wall_broken("the layer table lets ${lib} use ${other}, but orvane_${lib} does not link it")
    endif()
  endforeach()

  # Every include of a library's header in the library's own sources. Tests
  # are left out: a test binary may link what its fixtures need.
  file(GLOB sources "${SOURCE}/src/${lib}/*.h" "${SOURCE}/src/${lib}/*.cpp")
  list(FILTER sources EXCLUDE REGEX "_test\\.cpp$")
  if(lib STREQUAL plant_lib)
    file(WRITE "${WORK}/planted.cpp" "#include \"${plant_header}\"\n")
    list(APPEND sources "${WORK}/planted.cpp")
  endif()
  foreach(source IN LISTS sources)
    file(STRINGS "${source}" includes REGEX "^#include \"[a-z]+/")
    file(RELATIVE_PATH shown "${SOURCE}" "${source}")
    foreach(include IN LISTS includes)
      string(REGEX MATCH "^#include \"(([a-z]+)/[^\"]+)\"" _ "${include}")
      set(header "${CMAKE_MATCH_1}")
      set(other "${CMAKE_MATCH_2}")
      if(other IN_LIST libraries AND NOT other STREQUAL lib AND NOT other IN_LIST table_${lib})
        wall_broken("${shown} includes ${header}, which ${lib} may not use")
      endif()
    endforeach()
  endforeach()

  if(lib STREQUAL plant_lib)
    execute_process(COMMAND "${CXX}" -std=c++23 -E ${flags} "${WORK}/planted.cpp"
                    OUTPUT_QUIET ERROR_VARIABLE errors RESULT_VARIABLE status)
    set(plant_compiled ${status})
  endif()
endforeach()

if(DEFINED PLANT)
  file(RELATIVE_PATH reported "${SOURCE}" "${WORK}/planted.cpp")
  string(APPEND reported " includes ${plant_header}, which ${plant_lib} may not use")
  if(NOT reported IN_LIST failures)
    message(FATAL_ERROR "the check let ${plant_header} into ${plant_lib}")
  endif()
  if(plant_compiled EQUAL 0)
    message(FATAL_ERROR "the compiler lets ${plant_header} into orvane_${plant_lib}")
  endif()
  message(STATUS "a planted include of ${plant_header} in ${plant_lib}: reported, and refused by the compiler")
  return()
endif()

if(failures)
  list(JOIN failures "\n  " text)
  message(FATAL_ERROR "layering broken:\n  ${text}")
endif()
list(LENGTH libraries count)
message(STATUS "layers: ${count} libraries, each sees exactly what the layer table allows")
