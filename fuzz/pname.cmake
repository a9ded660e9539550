# PassThruOpen's pName: the link it selects and the device name it gives.
quarvo_fuzz(fuzz_pname ${CMAKE_CURRENT_LIST_DIR}/pname_fuzz.cpp LIBS j2534_core)
