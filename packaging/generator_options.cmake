# SPDX-License-Identifier: MIT
# Read by cpack for each generator it runs. The Debian package takes the
# tool, the documents and the Debian files (its copyright file carries the
# licence, and its README points there); every other package takes what
# `cmake --install` installs.
if(CPACK_GENERATOR STREQUAL "DEB")
  set(CPACK_INSTALL_CMAKE_PROJECTS
    "${CPACK_PINPEEK_BINARY_DIR};pinpeek;tool;/"
    "${CPACK_PINPEEK_BINARY_DIR};pinpeek;documents;/"
    "${CPACK_PINPEEK_BINARY_DIR};pinpeek;debian;/")
endif()
