# SPDX-License-Identifier: MIT
# Cross build of the Linux tool for 64-bit ARM (arm64: Raspberry Pi OS
# 64-bit, Debian arm64), with Debian's g++-aarch64-linux-gnu and
# libc6-dev-arm64-cross; musl-dev:arm64 gives the musl binary. Tests run
# under qemu-user (qemu-user-static).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Programs built here run on this machine under qemu-user, with the cross
# C library for those that are not static.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64-static -L /usr/aarch64-linux-gnu)
set(PINPEEK_DEBIAN_ARCHITECTURE arm64 CACHE STRING "Debian architecture of the package")
