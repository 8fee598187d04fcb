# Read by cpack (CPACK_PROJECT_CONFIG_FILE) before it packages. The package's
# Depends come from dpkg-shlibdeps (dpkg-dev), which cpack runs on the files
# that `file` says are executables; without either, cpack would fail with a
# bare message or, worse, build a .deb with no Depends at all.
cmake_policy(SET CMP0109 NEW)  # a program is what may be executed
if(CPACK_GENERATOR STREQUAL "DEB")
  find_program(TAVO_DPKG_SHLIBDEPS dpkg-shlibdeps)
  find_program(TAVO_FILE file)
  set(tavo_missing "")
  if(NOT TAVO_DPKG_SHLIBDEPS)
    string(APPEND tavo_missing " dpkg-dev")
  endif()
  if(NOT TAVO_FILE)
    string(APPEND tavo_missing " file")
  endif()
  if(tavo_missing)
    message(FATAL_ERROR "the Debian package needs dpkg-shlibdeps and file to compute its Depends: "
                        "sudo apt install${tavo_missing}")
  endif()
endif()
