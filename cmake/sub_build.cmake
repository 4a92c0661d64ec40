# SPDX-License-Identifier: MIT
# A build of the same sources in a tree of its own (win32/, arm64/, arm32/,
# sanitized/), configured with its own toolchain or compiler and rebuilt with
# every build of this tree. Each takes this tree's flavour (release or not,
# C library, build type, tests, lab, whether every tool is required); the
# arguments given override it.
include(ExternalProject)

# pinpeek_sub_build(TARGET BINARY_DIR CMAKE_ARG...)
function(pinpeek_sub_build target binary_dir)
  ExternalProject_Add(${target}
    SOURCE_DIR ${PROJECT_SOURCE_DIR}
    BINARY_DIR ${binary_dir}
    CMAKE_ARGS
      -DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE}
      -DPINPEEK_RELEASE=${PINPEEK_RELEASE}
      -DPINPEEK_LIBC=${PINPEEK_LIBC}
      -DBUILD_TESTING=${BUILD_TESTING}
      -DPINPEEK_LAB=${PINPEEK_LAB}
      -DPINPEEK_REQUIRE_TOOLS=${PINPEEK_REQUIRE_TOOLS}
      ${ARGN}
    BUILD_ALWAYS ON
    INSTALL_COMMAND "")
endfunction()
