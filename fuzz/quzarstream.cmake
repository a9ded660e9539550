# What QZ2kkv1u reads from the box: the bulk-in stream cut into objects, the
# identification answer's forms, device paths and the client's open request.
quarvo_fuzz(fuzz_quzarstream ${CMAKE_CURRENT_LIST_DIR}/quzarstream_fuzz.cpp LIBS quzarusb_core)
