# Install rules; the Debian package (debian/) is made from them. The
# locations that the desktop, systemd and polkit look in are fixed, whatever
# the prefix: the start-at-login entry, the attach helper's unit, bus files
# and polkit action go there; the rest follows the prefix (/usr for the package).
include(GNUInstallDirs)

set(PLEQ_AUTOSTART_DIR "/etc/xdg/autostart" CACHE PATH "Start-at-login entries")
set(PLEQ_SYSTEMD_UNIT_DIR "/lib/systemd/system" CACHE PATH "systemd system units")
set(PLEQ_POLKIT_ACTIONS_DIR "/usr/share/polkit-1/actions" CACHE PATH "polkit actions")
set(PLEQ_DBUS_SYSTEM_DIR "/usr/share/dbus-1" CACHE PATH "The system bus's policy and service folders")

set(pkg ${CMAKE_CURRENT_LIST_DIR})

install(TARGETS pleq-connector RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# Started by the system bus only, never by a user.
install(TARGETS pleq-connector-attach RUNTIME DESTINATION ${CMAKE_INSTALL_LIBEXECDIR})
install(FILES ${pkg}/pleq-connector.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
# Its own name, never the legacy per-user entry's, which start-up deletes.
install(FILES ${pkg}/pleq-connector-autostart.desktop DESTINATION ${PLEQ_AUTOSTART_DIR}
        RENAME pleq-connector.desktop)
foreach(size 16 24 32 48 64 128 256)
  install(FILES ${pkg}/icons/pleq-connector-${size}.png
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps
          RENAME pleq-connector.png)
endforeach()
install(FILES ${pkg}/pleq-connector-attach.service DESTINATION ${PLEQ_SYSTEMD_UNIT_DIR})
install(FILES ${pkg}/org.corvane.PleqConnectorAttach1.conf DESTINATION ${PLEQ_DBUS_SYSTEM_DIR}/system.d)
install(FILES ${pkg}/org.corvane.PleqConnectorAttach1.service DESTINATION ${PLEQ_DBUS_SYSTEM_DIR}/system-services)
install(FILES ${pkg}/org.corvane.pleq-connector.attach.policy DESTINATION ${PLEQ_POLKIT_ACTIONS_DIR})
install(FILES ${pkg}/pleq-connector.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${pkg}/pleq-connector-attach.8 DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
