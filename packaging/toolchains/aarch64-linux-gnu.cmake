# arm64 (64-bit Raspberry Pi OS, Debian arm64):
#   cmake -S . -B build/arm64 --toolchain packaging/toolchains/aarch64-linux-gnu.cmake
# Needs g++-aarch64-linux-gnu, and qemu-user-static to run what it builds.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(TAVO_CROSS_TRIPLE aarch64-linux-gnu)
set(TAVO_QEMU qemu-aarch64-static)
set(TAVO_DEB_ARCH arm64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
