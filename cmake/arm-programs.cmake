# SPDX-License-Identifier: MIT
# The Linux tool for ARM, each cross-built in a tree of its own with its
# toolchain file (cmake/linux-TREE.cmake): arm64/ for 64-bit ARM, and arm32/
# for 32-bit ARM from ARMv6 up, one program for the armhf and the armel
# package. Each is of this tree's flavour (static and on musl in a release
# tree) and packaged by (cd TREE && cpack -G DEB). With the tests, the unit
# and end-to-end tests run them under qemu-user, and with the lab, the guest
# of its architecture (arm64, armhf) boots an ARM kernel and runs them.
set(PINPEEK_ARM_ARCHITECTURES "")
foreach(arch arm64 arm32)
  if(arch STREQUAL "arm64")
    set(triplet aarch64-linux-gnu)
    set(cross_packages "g++-aarch64-linux-gnu libc6-dev-arm64-cross")
    set(qemu qemu-aarch64-static)
    set(guest arm64)
    set(packages arm64)
  else()
    set(triplet arm-linux-gnueabi)
    set(cross_packages "g++-arm-linux-gnueabi libc6-dev-armel-cross")
    set(qemu qemu-arm-static)
    set(guest armhf)
    # The package Raspberry Pi OS 32-bit installs, and Debian armel's, with
    # the same binary.
    set(packages armhf armel)
  endif()
  find_program(PINPEEK_${arch}_CXX ${triplet}-g++)
  find_program(PINPEEK_${arch}_QEMU ${qemu})
  if(NOT PINPEEK_${arch}_CXX)
    pinpeek_missing_tool(${arch}_program "no ${triplet}-g++ (apt-get install ${cross_packages})" arm)
  elseif(BUILD_TESTING AND NOT PINPEEK_${arch}_QEMU)
    pinpeek_missing_tool(${arch}_program "no ${qemu} to test it with (apt-get install qemu-user-static)" arm)
  else()
    pinpeek_sub_build(pinpeek_${arch} ${CMAKE_BINARY_DIR}/${arch}
      -DCMAKE_TOOLCHAIN_FILE=${CMAKE_SOURCE_DIR}/cmake/linux-${arch}.cmake)
    list(APPEND PINPEEK_ARM_ARCHITECTURES ${arch})
    set(PINPEEK_${arch}_DIR ${CMAKE_BINARY_DIR}/${arch})
    set(PINPEEK_${arch}_EMULATOR ${PINPEEK_${arch}_QEMU})
    set(PINPEEK_${arch}_SYSROOT /usr/${triplet})
    # The lab's guest that runs this tree's programs.
    set(PINPEEK_${arch}_GUEST ${guest})
    # The Debian architectures of its packages (cpack -D CPACK_DEBIAN_PACKAGE_ARCHITECTURE=...).
    set(PINPEEK_${arch}_PACKAGES ${packages})
    pinpeek_summary(on "${arch} program" "${arch}/pinpeek")
    # cpack makes the tree's first package, and with -D each other one.
    list(POP_FRONT packages first_package)
    pinpeek_summary_package("${first_package} package" ${PINPEEK_${arch}_DIR} DEB
      "pinpeek_${PROJECT_VERSION}_${first_package}.deb")
    foreach(package ${packages})
      pinpeek_summary_package("${package} package" ${PINPEEK_${arch}_DIR} DEB
        "pinpeek_${PROJECT_VERSION}_${package}.deb" -D CPACK_DEBIAN_PACKAGE_ARCHITECTURE=${package})
    endforeach()
  endif()
endforeach()
