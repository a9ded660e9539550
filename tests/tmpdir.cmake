# The tests' temporary folder (TMPDIR of every test, see cmake/Quarvo.cmake).
#   cmake -DDIR=<folder> -DMODE=prepare -P tmpdir.cmake   empty it, create it
#   cmake -DDIR=<folder> -DMODE=check -P tmpdir.cmake     fail when a test left
#                                                          something; remove it
if(NOT DIR)
  message(FATAL_ERROR "tmpdir.cmake: DIR not given")
endif()
if(MODE STREQUAL "prepare")
  file(REMOVE_RECURSE "${DIR}")
  file(MAKE_DIRECTORY "${DIR}")
elseif(MODE STREQUAL "check")
  file(GLOB _left LIST_DIRECTORIES true "${DIR}/*" "${DIR}/.*")
  file(REMOVE_RECURSE "${DIR}")
  if(_left)
    list(JOIN _left "\n  " _names)
    message(FATAL_ERROR "the tests left files in their temporary folder:\n  ${_names}")
  endif()
  message(STATUS "the tests left their temporary folder empty")
else()
  message(FATAL_ERROR "tmpdir.cmake: MODE must be prepare or check")
endif()
