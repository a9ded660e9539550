# Builds a small project with a module that has an export list (quarvo_module
# ... EXPORTS, which generates a linker version script), configures it again
# and builds again: the second build must have nothing to do. A version
# script rewritten at every configure would relink the module each time.
foreach(v QUARVO_SOURCE GENERATOR MAKE_PROGRAM)
  if(NOT ${v})
    message(FATAL_ERROR "reconfigure_relink.cmake: ${v} not given")
  endif()
endforeach()
set(tmp "$ENV{TMPDIR}")
if(NOT tmp)
  set(tmp /tmp)
endif()
string(RANDOM LENGTH 12 id)
set(work "${tmp}/relink-${id}")
file(WRITE "${work}/src/CMakeLists.txt"
     "cmake_minimum_required(VERSION 3.25)\n"
     "project(relink C)\n"
     "include(${QUARVO_SOURCE}/cmake/Quarvo.cmake)\n"
     "quarvo_module(exported exported.c EXPORTS answer)\n")
file(WRITE "${work}/src/exported.c" "int answer(void) { return 42; }\nint hidden(void) { return 0; }\n")

function(run what)
  execute_process(COMMAND ${ARGN} WORKING_DIRECTORY "${work}" RESULT_VARIABLE rc
                  OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    file(REMOVE_RECURSE "${work}")
    message(FATAL_ERROR "${what} failed:\n${out}")
  endif()
  set(output "${out}" PARENT_SCOPE)
endfunction()

set(configure ${CMAKE_COMMAND} -S src -B build -G ${GENERATOR} -DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM})
run("first configure" ${configure})
run("first build" ${CMAKE_COMMAND} --build build)
run("second configure" ${configure})
run("second build" ${CMAKE_COMMAND} --build build)
file(REMOVE_RECURSE "${work}")
if(output MATCHES "Linking")
  message(FATAL_ERROR "a configure without changes relinked the module:\n${output}")
endif()
message(STATUS "no relink after a configure without changes")
