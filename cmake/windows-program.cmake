# SPDX-License-Identifier: MIT
# pinpeek.exe, cross-built with mingw-w64 (cmake/mingw-i686.cmake) in a tree
# of its own, win32/, beside the Linux build; the summary shows the command that
# makes its zip.
find_program(PINPEEK_MINGW_CXX i686-w64-mingw32-g++-win32)
if(PINPEEK_MINGW_CXX)
  set(PINPEEK_WIN32_DIR ${CMAKE_BINARY_DIR}/win32)
  pinpeek_sub_build(pinpeek_win32 ${PINPEEK_WIN32_DIR}
    -DCMAKE_TOOLCHAIN_FILE=${CMAKE_SOURCE_DIR}/cmake/mingw-i686.cmake)
  pinpeek_summary(on "Windows program" "win32/pinpeek.exe")
  pinpeek_summary_package("Windows zip" ${PINPEEK_WIN32_DIR} ZIP "pinpeek-${PROJECT_VERSION}-win32.zip")
else()
  set(PINPEEK_WIN32_DIR "")
  pinpeek_missing_tool(windows_program "no mingw-w64 cross compiler (apt-get install g++-mingw-w64-i686)" windows)
endif()
