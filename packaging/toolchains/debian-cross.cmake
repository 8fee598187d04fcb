# Shared part of the cross toolchain files: Debian's cross compilers
# (g++-<triple>) with the target's libraries under /usr/<triple>, and
# qemu-user to run the target's executables (tests, gtest discovery) on the
# build machine. Set TAVO_CROSS_TRIPLE, TAVO_QEMU and TAVO_DEB_ARCH first.
#
# GoogleTest: Debian's libgtest is built for the build machine only. Build it
# for the target from /usr/src/googletest (packaging/arm-tests.sh does) and
# pass -DTAVO_TARGET_GTEST=<its install prefix>.

set(CMAKE_SYSTEM_NAME Linux)

set(CMAKE_C_COMPILER ${TAVO_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${TAVO_CROSS_TRIPLE}-g++)

set(TAVO_TARGET_LIBS /usr/${TAVO_CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH ${TAVO_TARGET_LIBS})
if(TAVO_TARGET_GTEST)
  set(GTest_DIR ${TAVO_TARGET_GTEST}/lib/cmake/GTest CACHE PATH "GoogleTest built for the target")
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Hands the variables to try_compile projects as well.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TAVO_TARGET_GTEST)

find_program(TAVO_QEMU_PROGRAM ${TAVO_QEMU} REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${TAVO_QEMU_PROGRAM} -L ${TAVO_TARGET_LIBS})
