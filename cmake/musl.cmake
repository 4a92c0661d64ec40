# SPDX-License-Identifier: MIT
# The Linux binary links statically against musl where it is installed
# (Debian's musl-tools and musl-dev, or musl-dev:ARCH for a cross compiler):
# musl's start-up costs a few hundred instructions, glibc's static start-up
# forty thousand. The tool's sources use C headers only and need no C++
# runtime, so they build with the GNU compiler under musl's specs file and
# link through the C driver. Tests and rigs stay on glibc and libstdc++.
set(PINPEEK_MUSL_SPECS "")
if(NOT PINPEEK_LIBC STREQUAL "glibc" AND NOT PINPEEK_SANITIZE
   AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -dumpmachine
                  OUTPUT_VARIABLE pinpeek_machine OUTPUT_STRIP_TRAILING_WHITESPACE)
  # x86_64-linux-gnu -> x86_64-linux-musl, arm-linux-gnueabihf -> arm-linux-musleabihf
  string(REPLACE "-gnu" "-musl" pinpeek_musl_machine "${pinpeek_machine}")
  if(EXISTS /usr/lib/${pinpeek_musl_machine}/musl-gcc.specs)
    set(PINPEEK_MUSL_SPECS /usr/lib/${pinpeek_musl_machine}/musl-gcc.specs)
  endif()
endif()

if(PINPEEK_MUSL_SPECS)
  enable_language(C)
  target_compile_options(pinpeek PRIVATE -specs=${PINPEEK_MUSL_SPECS})
  target_link_options(pinpeek PRIVATE -specs=${PINPEEK_MUSL_SPECS})
  set_target_properties(pinpeek PROPERTIES LINKER_LANGUAGE C)
  pinpeek_summary(on "Linux binary" "static, musl (${PINPEEK_MUSL_SPECS})")
elseif(PINPEEK_LIBC STREQUAL "musl")
  message(FATAL_ERROR "PINPEEK_LIBC is musl, but there is no musl for ${CMAKE_CXX_COMPILER} "
                      "(apt-get install musl-tools musl-dev, or musl-dev:ARCH for a cross build)")
elseif(PINPEEK_SANITIZE)
  pinpeek_summary(on "Linux binary" "glibc, dynamic: the sanitizer runtimes need it")
elseif(PINPEEK_LIBC STREQUAL "glibc")
  pinpeek_summary(on "Linux binary" "static, glibc (PINPEEK_LIBC)")
else()
  pinpeek_summary(on "Linux binary" "static, glibc: no musl found (apt-get install musl-tools musl-dev)")
endif()
