# A USB box's answers during the start (identification, loader information,
# loader sub-commands).
if(TARGET linkusb_core)
  quarvo_fuzz(fuzz_usbanswers ${CMAKE_CURRENT_LIST_DIR}/usbanswers_fuzz.cpp LIBS linkusb_core)
endif()
