# SPDX-License-Identifier: MIT
# The Linux tool for ARM, arm64 and armhf, each cross-built in a tree of its
# own (arm64/, armhf/) with its toolchain file (cmake/linux-ARCH.cmake):
# of this tree's flavour (static and on musl in a release tree), packaged as
# pinpeek_VERSION_ARCH.deb by (cd ARCH && cpack -G DEB). With the tests, the
# unit and end-to-end tests run them under qemu-user, and with the lab, it
# boots an ARM kernel.
set(PINPEEK_ARM_ARCHITECTURES "")
foreach(arch arm64 armhf)
  if(arch STREQUAL "arm64")
    set(triplet aarch64-linux-gnu)
    set(qemu qemu-aarch64-static)
  else()
    set(triplet arm-linux-gnueabihf)
    set(qemu qemu-arm-static)
  endif()
  find_program(PINPEEK_${arch}_CXX ${triplet}-g++)
  find_program(PINPEEK_${arch}_QEMU ${qemu})
  if(NOT PINPEEK_${arch}_CXX)
    pinpeek_missing_tool(${arch}_program "no ${triplet}-g++ (apt-get install g++-${triplet} libc6-dev-${arch}-cross)" arm)
  elseif(BUILD_TESTING AND NOT PINPEEK_${arch}_QEMU)
    pinpeek_missing_tool(${arch}_program "no ${qemu} to test it with (apt-get install qemu-user-static)" arm)
  else()
    pinpeek_sub_build(pinpeek_${arch} ${CMAKE_BINARY_DIR}/${arch}
      -DCMAKE_TOOLCHAIN_FILE=${CMAKE_SOURCE_DIR}/cmake/linux-${arch}.cmake)
    list(APPEND PINPEEK_ARM_ARCHITECTURES ${arch})
    set(PINPEEK_${arch}_DIR ${CMAKE_BINARY_DIR}/${arch})
    set(PINPEEK_${arch}_EMULATOR ${PINPEEK_${arch}_QEMU})
    set(PINPEEK_${arch}_SYSROOT /usr/${triplet})
    pinpeek_summary(on "${arch} program" "${arch}/pinpeek, package with (cd ${arch} && cpack -G DEB)")
  endif()
endforeach()
