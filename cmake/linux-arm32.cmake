# SPDX-License-Identifier: MIT
# Cross build of the Linux tool for 32-bit ARM, one program for every board
# from ARMv6 up (Raspberry Pi 1, Zero and Zero W, Pi 2, and Pi 3 to 5 on a
# 32-bit system): ARMv5TE instructions, in ARM state, with soft float, on
# Debian's armel compilers (g++-arm-linux-gnueabi, libc6-dev-armel-cross);
# musl-dev:armel gives the musl binary. Debian's armhf musl is ARMv7 with
# Thumb-2, which an ARMv6 core cannot run, and a static program keeps to
# itself whatever floating-point calling convention it uses, so the same
# file runs on an armhf system as on an armel one. Its packages:
# pinpeek_VERSION_armhf.deb (what Raspberry Pi OS 32-bit installs) and,
# with the same binary, pinpeek_VERSION_armel.deb (packaging/CMakeLists.txt).
# Tests run under qemu-user (qemu-user-static).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(CMAKE_C_COMPILER arm-linux-gnueabi-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabi-g++)
# Debian's armel compilers default to these; named, so that the promise
# (doc/pinpeek.1, and the test arm32_processors) does not rest on a default.
set(PINPEEK_ARM32_FLAGS "-march=armv5te -marm -mfloat-abi=soft")
set(CMAKE_C_FLAGS_INIT "${PINPEEK_ARM32_FLAGS}")
set(CMAKE_CXX_FLAGS_INIT "${PINPEEK_ARM32_FLAGS}")

set(CMAKE_FIND_ROOT_PATH /usr/arm-linux-gnueabi)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Programs built here run on this machine under qemu-user, with the cross
# C library for those that are not static.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm-static -L /usr/arm-linux-gnueabi)
# The package's architecture; the armel package takes the same tree and
# binary (cpack -D CPACK_DEBIAN_PACKAGE_ARCHITECTURE=armel).
set(PINPEEK_DEBIAN_ARCHITECTURE armhf CACHE STRING "Debian architecture of the package")
