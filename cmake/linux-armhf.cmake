# SPDX-License-Identifier: MIT
# Cross build of the Linux tool for 32-bit ARM with hardware floating point
# (armhf: Raspberry Pi OS 32-bit, Debian armhf), with Debian's
# g++-arm-linux-gnueabihf and libc6-dev-armhf-cross; musl-dev:armhf gives
# the musl binary. Tests run under qemu-user (qemu-user-static).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)

set(CMAKE_FIND_ROOT_PATH /usr/arm-linux-gnueabihf)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Programs built here run on this machine under qemu-user, with the cross
# C library for those that are not static.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm-static -L /usr/arm-linux-gnueabihf)
set(PINPEEK_DEBIAN_ARCHITECTURE armhf CACHE STRING "Debian architecture of the package")
