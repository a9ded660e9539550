# The simulated-bus message parser and descriptor decoder (bytes from a peer
# socket).
quarvo_fuzz(simbus ${CMAKE_CURRENT_LIST_DIR}/simbus_fuzz.cpp LIBS platform)
target_include_directories(simbus PRIVATE ${PROJECT_SOURCE_DIR}/platform)
