# The receive thread's frame parser, both modes, on arbitrary link bytes.
quarvo_fuzz(fuzz_frameparser ${CMAKE_CURRENT_LIST_DIR}/frameparser_fuzz.cpp LIBS j2534_core)
