# The device selector (pName) and instance identifiers of the USB link.
if(TARGET linkusb_core)
  quarvo_fuzz(fuzz_selector ${CMAKE_CURRENT_LIST_DIR}/selector_fuzz.cpp LIBS linkusb_core)
endif()
