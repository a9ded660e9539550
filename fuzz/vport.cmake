# The virtual serial port's message parser (bytes from the other end of a
# Unix socket).
quarvo_fuzz(fuzz_vport ${CMAKE_CURRENT_LIST_DIR}/vport_fuzz.cpp LIBS platform)
target_include_directories(fuzz_vport PRIVATE ${PROJECT_SOURCE_DIR}/platform)
