# The simulator's settings file.
quarvo_fuzz(fuzz_simconfig ${CMAKE_CURRENT_LIST_DIR}/simconfig_fuzz.cpp LIBS boxsim)
