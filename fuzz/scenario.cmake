# The simulator's scenario file parser (a file the user writes).
quarvo_fuzz(fuzz_scenario ${CMAKE_CURRENT_LIST_DIR}/scenario_fuzz.cpp LIBS boxsim)
