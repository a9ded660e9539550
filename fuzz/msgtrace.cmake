# The export trace of the application's messages, IOCTL inputs and results.
quarvo_fuzz(fuzz_msgtrace ${CMAKE_CURRENT_LIST_DIR}/msgtrace_fuzz.cpp LIBS j2534_core)
