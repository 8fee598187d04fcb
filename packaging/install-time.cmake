# Runs at install time (cmake --install, cpack): installs the files whose
# contents or places depend on the installation prefix.

set(prefix "${CMAKE_INSTALL_PREFIX}")
set(bindir "${TAVO_INSTALL_BINDIR}")
if(NOT IS_ABSOLUTE "${bindir}")
  set(bindir "${prefix}/${bindir}")
endif()
if(prefix STREQUAL "/usr")
  set(sysconfdir /etc)
else()
  set(sysconfdir "${prefix}/etc")
endif()

set(staging "${TAVO_PACKAGING_BINARY_DIR}/install-time")

# The unit runs the executable from the bindir of this installation.
file(READ "${TAVO_PACKAGING_SOURCE_DIR}/tavo-amp.service.in" unit)
string(REPLACE "@TAVO_FULL_BINDIR@" "${bindir}" unit "${unit}")
file(WRITE "${staging}/systemd/tavo-amp.service" "${unit}")
file(INSTALL "${staging}/systemd/tavo-amp.service"
     DESTINATION "${prefix}/lib/systemd/system")

# Avahi reads every *.service file in its services directory.
configure_file("${TAVO_PACKAGING_SOURCE_DIR}/avahi-tavo-amp.service"
               "${staging}/avahi/tavo-amp.service" COPYONLY)
file(INSTALL "${staging}/avahi/tavo-amp.service"
     DESTINATION "${sysconfdir}/avahi/services")

# The web page remote's unit and announcement, where the remote is built.
if(TAVO_REMOTE)
  file(READ "${TAVO_PACKAGING_SOURCE_DIR}/tavo-amp-remote.service.in" unit)
  string(REPLACE "@TAVO_FULL_BINDIR@" "${bindir}" unit "${unit}")
  file(WRITE "${staging}/systemd/tavo-amp-remote.service" "${unit}")
  file(INSTALL "${staging}/systemd/tavo-amp-remote.service"
       DESTINATION "${prefix}/lib/systemd/system")
  configure_file("${TAVO_PACKAGING_SOURCE_DIR}/avahi-tavo-amp-remote.service"
                 "${staging}/avahi/tavo-amp-remote.service" COPYONLY)
  file(INSTALL "${staging}/avahi/tavo-amp-remote.service"
       DESTINATION "${sysconfdir}/avahi/services")
endif()
