# The tests' temporary folder (TMPDIR of every test, see cmake/Quarvo.cmake).
#   cmake -DDIR=<folder> -DMODE=prepare -P tmpdir.cmake   create it; remove what
#                                                         an interrupted run left
#   cmake -DDIR=<folder> -DMODE=check -P tmpdir.cmake     fail when the tests
#                                                         left something; remove
#                                                         that and the folder
# Another ctest run in the same build folder may be using the folder at the
# same time, so prepare removes only entries older than the longest test may
# take (the 600 s time-out), and never the folder itself. (Two runs that
# overlap may still see each other's files in check.)
if(NOT DIR)
  message(FATAL_ERROR "tmpdir.cmake: DIR not given")
endif()
file(GLOB entries LIST_DIRECTORIES true "${DIR}/*" "${DIR}/.*")
if(MODE STREQUAL "prepare")
  file(MAKE_DIRECTORY "${DIR}")
  string(TIMESTAMP now "%s" UTC)
  foreach(e ${entries})
    file(TIMESTAMP "${e}" changed "%s" UTC)
    if(changed)
      math(EXPR age "${now} - ${changed}")
      if(age GREATER 900)
        file(REMOVE_RECURSE "${e}")
      endif()
    endif()
  endforeach()
elseif(MODE STREQUAL "check")
  if(entries)
    file(REMOVE_RECURSE ${entries})
  endif()
  # Only when empty: an overlapping run may still be using it.
  execute_process(COMMAND rmdir "${DIR}" OUTPUT_QUIET ERROR_QUIET)
  if(entries)
    list(JOIN entries "\n  " names)
    message(FATAL_ERROR "the tests left files in their temporary folder (or a run that was "
                        "interrupted a moment ago did):\n  ${names}")
  endif()
  message(STATUS "the tests left their temporary folder empty")
else()
  message(FATAL_ERROR "tmpdir.cmake: MODE must be prepare or check")
endif()
