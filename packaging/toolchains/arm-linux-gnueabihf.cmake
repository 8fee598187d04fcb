# armhf (32-bit Raspberry Pi OS on ARMv7 and later, Debian armhf):
#   cmake -S . -B build/armhf --toolchain packaging/toolchains/arm-linux-gnueabihf.cmake
# Needs g++-arm-linux-gnueabihf, and qemu-user-static to run what it builds.
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(TAVO_CROSS_TRIPLE arm-linux-gnueabihf)
set(TAVO_QEMU qemu-arm-static)
set(TAVO_DEB_ARCH armhf)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
