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

# A part or test whose tool is missing: an error where every tool is
# required, otherwise a test that skips visibly and names what is missing.
function(pinpeek_missing_tool name missing)
  if(PINPEEK_REQUIRE_TOOLS)
    message(FATAL_ERROR "${name}: ${missing}; PINPEEK_REQUIRE_TOOLS is ON, so it may not be skipped")
  endif()
  pinpeek_summary(off "${name}" "${missing}")
  if(PINPEEK_TESTS)
    add_test(NAME ${name} COMMAND sh -c "echo \"SKIPPED: \$1\"; exit 77" sh "${missing}")
    set_tests_properties(${name} PROPERTIES SKIP_RETURN_CODE 77)
  endif()
endfunction()

# Tells the test scripts of a directory whether a missing tool is a skip or a
# failure: through CTest, not through a variable that outsiders also set.
function(pinpeek_mark_tests_of_directory)
  get_property(tests DIRECTORY PROPERTY TESTS)
  if(tests)
    if(PINPEEK_REQUIRE_TOOLS)
      set(required 1)
    else()
      set(required 0)
    endif()
    set_property(TEST ${tests} APPEND PROPERTY ENVIRONMENT PINPEEK_REQUIRE_TOOLS=${required})
  endif()
endfunction()

function(pinpeek_print_summary)
  get_property(lines GLOBAL PROPERTY PINPEEK_SUMMARY_LINES)
  string(REPLACE ";" "\n" text "${lines}")
  message(STATUS "pinpeek will build:\n${text}")
endfunction()
