# Checks a generated udev rule: one rule line that matches the vendor id
# (four lower-case hex digits) and grants access. Usage:
#   cmake -DRULE=<file> -DVENDOR=<xxxx> -P check_rule.cmake
file(STRINGS "${RULE}" _rules REGEX "^[^#]")
list(LENGTH _rules _count)
if(NOT _count EQUAL 1)
  message(FATAL_ERROR "${RULE}: expected one rule line, found ${_count}")
endif()
if(NOT VENDOR MATCHES "^[0-9a-f][0-9a-f][0-9a-f][0-9a-f]$")
  message(FATAL_ERROR "vendor id '${VENDOR}' is not four lower-case hex digits")
endif()
foreach(_part "SUBSYSTEM==\"usb\"" "ATTR{idVendor}==\"${VENDOR}\"" "TAG+=\"uaccess\"" "MODE=\"0660\"")
  string(FIND "${_rules}" "${_part}" _at)
  if(_at LESS 0)
    message(FATAL_ERROR "${RULE}: missing ${_part} in: ${_rules}")
  endif()
endforeach()
