# The serial block receiver: arbitrary bytes from the line, in arbitrary reads.
if(TARGET linkserial_core)
  quarvo_fuzz(fuzz_serialblock ${CMAKE_CURRENT_LIST_DIR}/serialblock_fuzz.cpp LIBS linkserial_core)
endif()
