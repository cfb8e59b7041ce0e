# Install rules and the Debian package. The locations that the desktop, udev
# and systemd look in are fixed, whatever the prefix: the start-at-login
# entry, the udev rule and the module list go there; the rest follows the
# prefix (/usr for the package).
include(GNUInstallDirs)

set(PLEQ_AUTOSTART_DIR "/etc/xdg/autostart" CACHE PATH "Start-at-login entries")
set(PLEQ_UDEV_RULES_DIR "/usr/lib/udev/rules.d" CACHE PATH "udev rules")
set(PLEQ_MODULES_LOAD_DIR "/usr/lib/modules-load.d" CACHE PATH "Kernel modules loaded at boot")

set(pkg ${CMAKE_CURRENT_LIST_DIR})

install(TARGETS pleq-connector RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${pkg}/pleq-connector.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
# Its own name, never the legacy per-user entry's, which start-up deletes.
install(FILES ${pkg}/pleq-connector-autostart.desktop DESTINATION ${PLEQ_AUTOSTART_DIR}
        RENAME pleq-connector.desktop)
foreach(size 16 24 32 48 64 128 256)
  install(FILES ${pkg}/icons/pleq-connector-${size}.png
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps
          RENAME pleq-connector.png)
endforeach()
install(FILES ${pkg}/60-pleq-connector-vhci.rules DESTINATION ${PLEQ_UDEV_RULES_DIR})
install(FILES ${pkg}/pleq-connector-modules.conf DESTINATION ${PLEQ_MODULES_LOAD_DIR}
        RENAME pleq-connector.conf)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME pleq-connector)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Corvane Pleq Connector developers <pleq-connector@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Desk phone as the PC's USB speakerphone")
set(CPACK_PACKAGE_DESCRIPTION
    "Pairs a desk phone on the LAN with this PC, makes the phone appear as a USB speakerphone\nwith a HID interface (USB/IP through vhci-hcd), and carries call control and call audio.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# usbip for the manual attach the program suggests when it cannot attach.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "usbip")
include(CPack)
