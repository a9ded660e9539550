# Receive records of the box turned into application messages, every protocol.
quarvo_fuzz(fuzz_rxconvert ${CMAKE_CURRENT_LIST_DIR}/rxconvert_fuzz.cpp LIBS j2534_core)
