# The vendor id the build uses (QUARVO_USB_VENDOR_ID, platform/CMakeLists.txt)
# must be a 16-bit hex number: drvsetup writes it into the udev rule
# (install/, cmake/Packaging.cmake).
string(REGEX MATCH "^(0[xX])?([0-9a-fA-F]+)$" _vid_ok "${QUARVO_USB_VENDOR_ID}")
if(NOT _vid_ok OR CMAKE_MATCH_2 STREQUAL "")
  message(FATAL_ERROR "QUARVO_USB_VENDOR_ID must be a hex number such as 0x1234, not '${QUARVO_USB_VENDOR_ID}'")
endif()
string(LENGTH "${CMAKE_MATCH_2}" _vid_len)
if(_vid_len GREATER 4)
  message(FATAL_ERROR "QUARVO_USB_VENDOR_ID must fit 16 bits, not '${QUARVO_USB_VENDOR_ID}'")
endif()
