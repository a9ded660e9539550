# The udev rule that grants users access to the boxes, generated from the
# vendor id the build uses (QUARVO_USB_VENDOR_ID, platform/CMakeLists.txt)
# into <build>/udev/70-quarvo.rules and installed to lib/udev/rules.d.
string(REGEX MATCH "^(0[xX])?([0-9a-fA-F]+)$" _vid_ok "${QUARVO_USB_VENDOR_ID}")
if(NOT _vid_ok OR CMAKE_MATCH_2 STREQUAL "")
  message(FATAL_ERROR "QUARVO_USB_VENDOR_ID must be a hex number such as 0x1234, not '${QUARVO_USB_VENDOR_ID}'")
endif()
string(LENGTH "${CMAKE_MATCH_2}" _vid_len)
if(_vid_len GREATER 4)
  message(FATAL_ERROR "QUARVO_USB_VENDOR_ID must fit 16 bits, not '${QUARVO_USB_VENDOR_ID}'")
endif()
# udev compares the sysfs text: four lower-case hex digits.
string(TOLOWER "000${CMAKE_MATCH_2}" _vid)
string(LENGTH "${_vid}" _vid_len)
math(EXPR _vid_from "${_vid_len} - 4")
string(SUBSTRING "${_vid}" ${_vid_from} 4 QUARVO_UDEV_VENDOR)
set(QUARVO_UDEV_RULE ${CMAKE_BINARY_DIR}/udev/70-quarvo.rules)
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/udev/70-quarvo.rules.in ${QUARVO_UDEV_RULE} @ONLY)
install(FILES ${QUARVO_UDEV_RULE} DESTINATION lib/udev/rules.d)
if(QUARVO_BUILD_TESTS)
  # The generated rule names the vendor id of this build.
  add_test(NAME driver.udev_rule_names_the_vendor_id
           COMMAND ${CMAKE_COMMAND} -DRULE=${QUARVO_UDEV_RULE} -DVENDOR=${QUARVO_UDEV_VENDOR}
                   -P ${CMAKE_CURRENT_SOURCE_DIR}/udev/check_rule.cmake)
endif()
