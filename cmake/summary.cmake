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
# name and labels that skips visibly, saying what is missing. The test runs
# the one skip rule, harness/pinpeek_harness/skipping.py, with the
# interpreter the tests found; it is added at the end of configure, once
# that is known. Where there is no Python (the stand-in for the Python tests
# themselves) it only prints the same line, and CTest's skip pattern makes it
# a skip.
function(pinpeek_missing_tool name missing)
  if(PINPEEK_REQUIRE_TOOLS)
    message(FATAL_ERROR "${name}: ${missing}; PINPEEK_REQUIRE_TOOLS is ON, so it may not be skipped")
  endif()
  pinpeek_summary(off "${name}" "${missing}")
  if(BUILD_TESTING)
    if(NOT ARGN)
      message(FATAL_ERROR "pinpeek_missing_tool(${name}) needs the labels of what it stands for")
    endif()
    set_property(GLOBAL APPEND PROPERTY PINPEEK_MISSING_TOOL_TESTS ${name})
    set_property(GLOBAL PROPERTY PINPEEK_MISSING_TOOL_${name} "${missing}")
    set_property(GLOBAL PROPERTY PINPEEK_MISSING_TOOL_${name}_LABELS "${ARGN}")
  endif()
endfunction()

get_filename_component(PINPEEK_SKIP_RULE ${CMAKE_CURRENT_LIST_DIR}/../harness/pinpeek_harness/skipping.py ABSOLUTE)
# Runs at the end of the top directory (PINPEEK_PYTHON is set there by tests/).
function(pinpeek_add_missing_tool_tests)
  get_property(names GLOBAL PROPERTY PINPEEK_MISSING_TOOL_TESTS)
  foreach(name ${names})
    get_property(missing GLOBAL PROPERTY PINPEEK_MISSING_TOOL_${name})
    get_property(labels GLOBAL PROPERTY PINPEEK_MISSING_TOOL_${name}_LABELS)
    if(PINPEEK_PYTHON)
      pinpeek_add_test(NAME ${name} LABELS ${labels}
        COMMAND ${PINPEEK_PYTHON} ${PINPEEK_SKIP_RULE} "${missing}")
    else()
      pinpeek_add_test(NAME ${name} LABELS ${labels}
        COMMAND ${CMAKE_COMMAND} -E echo "SKIPPED: ${missing}"
        PROPERTIES SKIP_REGULAR_EXPRESSION "SKIPPED: ")
    endif()
  endforeach()
endfunction()
cmake_language(DEFER CALL pinpeek_add_missing_tool_tests)

function(pinpeek_print_summary)
  get_property(lines GLOBAL PROPERTY PINPEEK_SUMMARY_LINES)
  string(REPLACE ";" "\n" text "${lines}")
  message(STATUS "pinpeek will build:\n${text}")
endfunction()
