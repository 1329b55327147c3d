# cmake -DSRC=<source dir> -P layers.cmake
#
# Holds the house of includes: every file of the daemon's folders includes
# only the folders its row allows. core/ (the loop, the dispatcher, the
# handlers, main) sits on top and may include every floor; nothing below it
# includes core/ outside core/link/, and nothing of the daemon includes the
# tools, the tests or the bench.
#
#   core          loop, dispatch, handlers, main
#   trigger       reads the light cache
#   lights bridge (lights -> trigger: the refresh runs the trigger pass)
#   core/link     message records and link, the controller call
#   common
#
# And everywhere (daemon, tests, bench, tools): a quoted include names a file
# by its path from the repository's root ("bridge/registry.h"), since the
# root is the one include directory; the router's libraries are included by
# their own names (<osmsg.h>, <uci.h>).
cmake_minimum_required(VERSION 3.16)
if(NOT SRC)
  message(FATAL_ERROR "usage: cmake -DSRC=<source dir> -P layers.cmake")
endif()

set(allowed_common    common)
set(allowed_core/link common core/link)
set(allowed_bridge    common core/link bridge)
set(allowed_lights    common core/link lights trigger)
set(allowed_trigger   common core/link trigger lights)
set(allowed_core      common core/link bridge lights trigger core)
set(layered common core/link bridge lights trigger)

# The floor of a path: one of the rows' folders (core/link/ before core/),
# core, or empty outside the daemon's folders.
function(floor_of path out)
  set(floor "")
  foreach(f ${layered})
    if(path MATCHES "^${f}/")
      set(floor ${f})
      break()
    endif()
  endforeach()
  if(floor STREQUAL "" AND path MATCHES "^core/")
    set(floor core)
  endif()
  set(${out} "${floor}" PARENT_SCOPE)
endfunction()

set(faults "")
file(GLOB_RECURSE sources RELATIVE ${SRC}
     ${SRC}/common/*.h ${SRC}/common/*.cc ${SRC}/core/*.h ${SRC}/core/*.cc
     ${SRC}/bridge/*.h ${SRC}/bridge/*.cc ${SRC}/lights/*.h ${SRC}/lights/*.cc
     ${SRC}/trigger/*.h ${SRC}/trigger/*.cc ${SRC}/tools/*.h ${SRC}/tools/*.cc
     ${SRC}/tests/*.h ${SRC}/tests/*.cc ${SRC}/bench/*.h ${SRC}/bench/*.cc)
foreach(file ${sources})
  floor_of(${file} folder)
  file(STRINGS ${SRC}/${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]")
  foreach(line ${lines})
    if(line MATCHES "<(osmsg|uci)\\.h>")
      continue()
    endif()
    if(line MATCHES "\"([^\"]*)\"")
      set(inc ${CMAKE_MATCH_1})
    else()
      if(line MATCHES "<([^>]*/[^>]*)>")
        set(angled ${CMAKE_MATCH_1})
        if(EXISTS ${SRC}/${angled})
          list(APPEND faults "${file}: <${angled}> is the project's own: include it in quotes")
        endif()
      endif()
      continue()
    endif()
    if(inc MATCHES "^(osmsg|uci)\\.h$")
      list(APPEND faults "${file}: \"${inc}\" is the router's library: include it as <${inc}>")
      continue()
    endif()
    if(NOT inc MATCHES "/" OR inc MATCHES "(^|/)\\.\\.?/" OR NOT EXISTS ${SRC}/${inc})
      list(APPEND faults "${file}: \"${inc}\" is not a path from the repository's root")
      continue()
    endif()
    # The tools, the tests and the bench include every floor.
    if(NOT DEFINED allowed_${folder})
      continue()
    endif()
    floor_of(${inc} target)
    if(target STREQUAL "")
      list(APPEND faults "${file}: includes \"${inc}\", outside the daemon's folders")
    elseif(NOT target IN_LIST allowed_${folder})
      list(APPEND faults "${file}: ${folder}/ may not include ${target}/ (\"${inc}\")")
    endif()
  endforeach()
endforeach()

if(faults)
  list(JOIN faults "\n  " text)
  message(FATAL_ERROR "the house of includes is broken:\n  ${text}")
endif()
list(LENGTH sources n)
message(STATUS "layers: ${n} files hold the house of includes")
