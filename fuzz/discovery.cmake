# Network discovery answers, which any host on the network may send.
quarvo_fuzz(fuzz_discovery ${CMAKE_CURRENT_LIST_DIR}/discovery_fuzz.cpp LIBS netdiscovery)
