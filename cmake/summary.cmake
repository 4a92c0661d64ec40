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

function(pinpeek_print_summary)
  get_property(lines GLOBAL PROPERTY PINPEEK_SUMMARY_LINES)
  string(REPLACE ";" "\n" text "${lines}")
  message(STATUS "pinpeek will build:\n${text}")
endfunction()

# pinpeek_shell_word(VARIABLE TEXT): TEXT as one word that a POSIX shell
# reads back unchanged, for the commands the summary shows, which a reader
# pastes: as it is where it holds only characters no shell treats
# specially, else in single quotes, each ' in it written '\''.
function(pinpeek_shell_word variable text)
  if(text MATCHES "^[A-Za-z0-9_@%+=:,./-]+$")
    set(${variable} "${text}" PARENT_SCOPE)
  else()
    string(REPLACE "'" "'\\''" escaped "${text}")
    set(${variable} "'${escaped}'" PARENT_SCOPE)
  endif()
endfunction()

# pinpeek_summary_command(PART WORD...): a line that shows a command, each
# WORD as one shell word (pinpeek_shell_word), so that it pastes as it
# stands.
function(pinpeek_summary_command part)
  set(words "")
  foreach(word ${ARGN})
    pinpeek_shell_word(quoted "${word}")
    list(APPEND words "${quoted}")
  endforeach()
  list(JOIN words " " command)
  pinpeek_summary(on "${part}" "${command}")
endfunction()
