# Network discovery answers, which any host on the network may send.
quarvo_fuzz(fuzz_discovery ${CMAKE_CURRENT_LIST_DIR}/discovery_fuzz.cpp
            ${PROJECT_SOURCE_DIR}/link/net/Discovery.cpp LIBS platform)
target_include_directories(fuzz_discovery PRIVATE ${PROJECT_SOURCE_DIR}/link/net)
