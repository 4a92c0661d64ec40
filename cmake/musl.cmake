# SPDX-License-Identifier: MIT
# The Linux tool's C library. `system` is the compiler's own (glibc on
# Debian), as a distribution builds it. `musl` (the release presets) links
# against musl, and is an error where musl is missing (Debian's musl-tools and
# musl-dev, or musl-dev:ARCH for a cross compiler): musl's static start-up
# costs a few hundred instructions, glibc's forty thousand. The tool's
# sources use C headers only and need no C++ runtime, so they build with the
# GNU compiler under musl's specs file and link through the C driver. Tests
# and rigs stay on the system's C library and libstdc++, with the tool's
# libraries compiled once more for them (pinpeek_on_system_libc).
set(PINPEEK_MUSL_SPECS "")
if(PINPEEK_LIBC STREQUAL "musl")
  if(PINPEEK_SANITIZE OR NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    message(FATAL_ERROR "PINPEEK_LIBC=musl needs the GNU compiler and no sanitizer")
  endif()
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -dumpmachine
                  OUTPUT_VARIABLE pinpeek_machine OUTPUT_STRIP_TRAILING_WHITESPACE)
  # x86_64-linux-gnu -> x86_64-linux-musl, arm-linux-gnueabi -> arm-linux-musleabi
  string(REPLACE "-gnu" "-musl" pinpeek_musl_machine "${pinpeek_machine}")
  set(PINPEEK_MUSL_SPECS /usr/lib/${pinpeek_musl_machine}/musl-gcc.specs)
  if(NOT EXISTS ${PINPEEK_MUSL_SPECS})
    message(FATAL_ERROR "PINPEEK_LIBC is musl, but there is no ${PINPEEK_MUSL_SPECS} for ${CMAKE_CXX_COMPILER} "
                        "(apt-get install musl-tools musl-dev, or musl-dev:ARCH for a cross build)")
  endif()
  enable_language(C)
  foreach(target ${PINPEEK_TOOL_LIBRARIES} pinpeek)
    target_compile_options(${target} PRIVATE -specs=${PINPEEK_MUSL_SPECS})
  endforeach()
  target_link_options(pinpeek PRIVATE -specs=${PINPEEK_MUSL_SPECS})
  set_target_properties(pinpeek PROPERTIES LINKER_LANGUAGE C)
  pinpeek_summary(on "Linux tool" "pinpeek: ${PINPEEK_TOOL_KIND}, musl (${PINPEEK_MUSL_SPECS})")
elseif(PINPEEK_LIBC STREQUAL "system")
  pinpeek_summary(on "Linux tool" "pinpeek: ${PINPEEK_TOOL_KIND}, the system's C library")
else()
  message(FATAL_ERROR "PINPEEK_LIBC is ${PINPEEK_LIBC}; it may be system or musl")
endif()
