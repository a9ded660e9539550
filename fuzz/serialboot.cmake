# A serial box's answers to the bootstrap loader (life sign, identification,
# the three loader stages).
if(TARGET linkserial_boot)
  quarvo_fuzz(fuzz_serialboot ${CMAKE_CURRENT_LIST_DIR}/serialboot_fuzz.cpp LIBS linkserial_boot)
  target_include_directories(fuzz_serialboot PRIVATE ${PROJECT_SOURCE_DIR}/tests)
endif()
