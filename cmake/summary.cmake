# SPDX-License-Identifier: MIT
# What configure decided, said once at its end: each part built or not, and why.
set_property(GLOBAL PROPERTY PINPEEK_SUMMARY_LINES "")

# pinpeek_summary(on|off PART REASON)
function(pinpeek_summary state part reason)
  if(state STREQUAL "on")
    set(mark "  yes")
  else()
    set(mark "  no ")
  endif()
  string(LENGTH "${part}" length)
  math(EXPR pad "24 - ${length}")
  if(pad LESS 1)
    set(pad 1)
  endif()
  string(REPEAT " " ${pad} spaces)
  set_property(GLOBAL APPEND PROPERTY PINPEEK_SUMMARY_LINES "${mark} ${part}${spaces}${reason}")
endfunction()

# pinpeek_missing_tool(NAME MISSING LABEL...): a part or test whose tool is
# missing. An error where every tool is required; otherwise a test of that
# name and labels that skips visibly, saying what is missing.
function(pinpeek_missing_tool name missing)
  if(PINPEEK_REQUIRE_TOOLS)
    message(FATAL_ERROR "${name}: ${missing}; PINPEEK_REQUIRE_TOOLS is ON, so it may not be skipped")
  endif()
  pinpeek_summary(off "${name}" "${missing}")
  if(BUILD_TESTING)
    if(NOT ARGN)
      message(FATAL_ERROR "pinpeek_missing_tool(${name}) needs the labels of what it stands for")
    endif()
    pinpeek_add_test(NAME ${name} LABELS ${ARGN}
      COMMAND ${CMAKE_COMMAND} -E echo "SKIPPED: ${missing}"
      PROPERTIES SKIP_REGULAR_EXPRESSION "SKIPPED: ")
  endif()
endfunction()

function(pinpeek_print_summary)
  get_property(lines GLOBAL PROPERTY PINPEEK_SUMMARY_LINES)
  string(REPLACE ";" "\n" text "${lines}")
  message(STATUS "pinpeek will build:\n${text}")
endfunction()
