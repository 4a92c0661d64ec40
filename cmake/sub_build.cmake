# SPDX-License-Identifier: MIT
# A build of the same sources in a tree of its own (win32/, arm64/, armhf/,
# sanitized/), configured with its own toolchain or compiler and rebuilt with
# every build of this tree. Each passes on whether every tool is required.
include(ExternalProject)

# pinpeek_sub_build(TARGET BINARY_DIR CMAKE_ARG...)
function(pinpeek_sub_build target binary_dir)
  ExternalProject_Add(${target}
    SOURCE_DIR ${PROJECT_SOURCE_DIR}
    BINARY_DIR ${binary_dir}
    CMAKE_ARGS ${ARGN} -DPINPEEK_REQUIRE_TOOLS=${PINPEEK_REQUIRE_TOOLS}
    BUILD_ALWAYS ON
    INSTALL_COMMAND "")
endfunction()
