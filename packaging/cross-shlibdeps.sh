#!/bin/sh
# dpkg-shlibdeps for a package built with Debian's cross compilers. The
# target's libraries belong to the build machine's libc6-<arch>-cross and
# similar packages, whose shlibs name the target's packages with an
# architecture ("libc6:arm64") or not at all: on the board they are plain
# libc6, libgcc-s1, libstdc++6.
# cpack runs this instead of dpkg-shlibdeps (see cross-cpack.cmake), with
# TAVO_DEB_ARCH set to the target's Debian architecture.
set -e
out=$(dpkg-shlibdeps "$@")
printf '%s\n' "$out" | sed -e "s/:${TAVO_DEB_ARCH}//g" -e "s/-${TAVO_DEB_ARCH}-cross//g"
