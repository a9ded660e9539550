# Installation layout (cmake --install) and the Debian package (cpack -G DEB).
# Included after every area, so that every target exists.
#   lib/quarvo/         the libraries applications load by path, the udev helper
#   bin/                drvsetup, the simulator and the tools
#   share/quarvo/firmware  firmware files (installation data, not built here)
#   lib/udev/rules.d/   the udev rule, written by drvsetup itself
# The package installs under /usr; its maintainer scripts run drvsetup, which
# writes the registry keys, the rule in /etc/udev/rules.d and the installing
# user's ~/.passthru files (install/debian/).
foreach(_lib passthru32 linkusb linkserial linknet tracesink quarvoreg QZ2kkv1u QZN4quo_)
  if(TARGET ${_lib})
    install(TARGETS ${_lib} LIBRARY DESTINATION lib/quarvo)
  endif()
endforeach()
install(TARGETS usbcoinst RUNTIME DESTINATION lib/quarvo)
foreach(_program drvsetup boxsim_program ptprobe ptsetup checkup blupdate)
  if(TARGET ${_program})
    install(TARGETS ${_program} RUNTIME DESTINATION bin)
  endif()
endforeach()
install(DIRECTORY DESTINATION share/quarvo/firmware)

# The packaged rule is the one drvsetup writes for the root "/".
set(QUARVO_PACKAGED_RULE ${CMAKE_BINARY_DIR}/udev/packaged/70-quarvo.rules)
add_custom_command(OUTPUT ${QUARVO_PACKAGED_RULE}
                   COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/udev/packaged
                   COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=0
                           sh -c "\"$1\" --udev-rule --root / > \"$2\"" sh $<TARGET_FILE:drvsetup>
                           ${QUARVO_PACKAGED_RULE}
                   DEPENDS drvsetup VERBATIM)
add_custom_target(udev_rule ALL DEPENDS ${QUARVO_PACKAGED_RULE})
install(FILES ${QUARVO_PACKAGED_RULE} DESTINATION lib/udev/rules.d)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quarvo)
set(CPACK_PACKAGE_VENDOR "Dravik Quarvo GmbH")
set(CPACK_PACKAGE_CONTACT "Dravik Quarvo GmbH <support@dravik-quarvo.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "J2534 PassThru library, USB and serial links, tools and box simulator")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
# Debian's own packages only; the dialogs need Qt 6 Widgets and its platform plugins.
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "libc6, libstdc++6, libgcc-s1, libusb-1.0-0, libdbus-1-3, libqt6widgets6, libqt6gui6, libqt6core6, qt6-qpa-plugins")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "udev, dbus-user-session")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/install/debian/postinst ${PROJECT_SOURCE_DIR}/install/debian/prerm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
