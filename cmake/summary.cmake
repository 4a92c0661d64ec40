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

# pinpeek_summary_command(PART WORD... [NOTE TEXT]): a line that shows a
# command, each WORD as one shell word (pinpeek_shell_word), so that it
# pastes as it stands; TEXT, what it makes, follows as a shell comment.
function(pinpeek_summary_command part)
  cmake_parse_arguments(PARSE_ARGV 1 command "" "NOTE" "")
  set(words "")
  foreach(word ${command_UNPARSED_ARGUMENTS})
    pinpeek_shell_word(quoted "${word}")
    list(APPEND words "${quoted}")
  endforeach()
  list(JOIN words " " line)
  if(command_NOTE)
    string(APPEND line "  # ${command_NOTE}")
  endif()
  pinpeek_summary(on "${part}" "${line}")
endfunction()

# pinpeek_summary_package(PART TREE GENERATOR NOTE [CPACK_ARGUMENT...]): the
# cpack command that makes TREE's package into TREE, from any folder.
function(pinpeek_summary_package part tree generator note)
  pinpeek_summary_command("${part}" cpack --config ${tree}/CPackConfig.cmake -B ${tree} -G ${generator}
                          ${ARGN} NOTE "${note}")
endfunction()
