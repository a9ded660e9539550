# The Intel-hex record parser and reader under every download's rules.
quarvo_fuzz(fuzz_hexreader ${CMAKE_CURRENT_LIST_DIR}/hexreader_fuzz.cpp LIBS linkhex)
