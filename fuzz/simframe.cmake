# The simulator's frame receiver and command dispatcher (bytes from the PC).
quarvo_fuzz(fuzz_simframe ${CMAKE_CURRENT_LIST_DIR}/simframe_fuzz.cpp LIBS boxsim)
