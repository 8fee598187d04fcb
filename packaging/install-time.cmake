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

# Avahi reads every *.service file in its services directory. The files
# themselves go to <sysconfdir>/avahi/tavo-amp/ (the package's conffiles: an
# administrator's edit there survives upgrades, a remove keeps them, a purge
# takes them), and the services directory gets a relative link to each (plain
# package files: a remove takes them, so nothing is announced for a removed
# package, and a reinstall brings them back). The link stays inside
# /etc/avahi, where avahi-daemon chroots itself.
function(tavo_avahi_file source name)
  configure_file("${TAVO_PACKAGING_SOURCE_DIR}/${source}" "${staging}/avahi/tavo-amp/${name}" COPYONLY)
  file(INSTALL "${staging}/avahi/tavo-amp/${name}" DESTINATION "${sysconfdir}/avahi/tavo-amp")
  file(MAKE_DIRECTORY "${staging}/avahi/services")
  file(CREATE_LINK "../tavo-amp/${name}" "${staging}/avahi/services/${name}" SYMBOLIC)
  file(INSTALL "${staging}/avahi/services/${name}" DESTINATION "${sysconfdir}/avahi/services")
endfunction()
tavo_avahi_file(avahi-tavo-amp.service tavo-amp.service)

# The web page remote's unit and announcement, where the remote is built.
if(TAVO_REMOTE)
  file(READ "${TAVO_PACKAGING_SOURCE_DIR}/tavo-amp-remote.service.in" unit)
  string(REPLACE "@TAVO_FULL_BINDIR@" "${bindir}" unit "${unit}")
  file(WRITE "${staging}/systemd/tavo-amp-remote.service" "${unit}")
  file(INSTALL "${staging}/systemd/tavo-amp-remote.service"
       DESTINATION "${prefix}/lib/systemd/system")
  tavo_avahi_file(avahi-tavo-amp-remote.service tavo-amp-remote.service)
  # Its OSCQuery listener, for OSC apps that list a device's controls.
  tavo_avahi_file(avahi-tavo-amp-oscquery.service tavo-amp-oscquery.service)
endif()
