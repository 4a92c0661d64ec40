# SPDX-License-Identifier: MIT
# The rig's header of the tool's endings, made from their one table
# (harness/pinpeek_harness/endings.txt, whose head says its columns) into
# the template lab/rig/common/tool_output.h.in: each row an enumerator and a
# row of ToolEndingRows, its line split at {port} into C string literals.
# Configure runs again when the table changes.

# pinpeek_tool_endings_header(DIR): DIR/common/tool_output.h; DIR is then
# the include directory for "common/tool_output.h".
function(pinpeek_tool_endings_header dir)
  set(table ${PROJECT_SOURCE_DIR}/harness/pinpeek_harness/endings.txt)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${table})
  file(STRINGS ${table} rows REGEX "^[0-9]")
  set(names "")
  set(table_rows "")
  foreach(row IN LISTS rows)
    if(NOT row MATCHES "^([0-9]+) +\\| ([a-z_]+) +\\| (.*[^ ]) +\\| (dropped|kept) +\\| ")
      message(FATAL_ERROR "${table}: not a row of status | name | line | quiet | pty: ${row}")
    endif()
    set(status ${CMAKE_MATCH_1})
    set(name ${CMAKE_MATCH_2})
    set(line "${CMAKE_MATCH_3}")
    set(quiet ${CMAKE_MATCH_4})
    # open_failed -> OpenFailed
    string(REGEX MATCHALL "[a-z0-9]+" words ${name})
    set(enumerator "")
    foreach(word IN LISTS words)
      string(SUBSTRING ${word} 0 1 first)
      string(SUBSTRING ${word} 1 -1 rest)
      string(TOUPPER ${first} first)
      string(APPEND enumerator ${first}${rest})
    endforeach()
    # A hex escape ends its literal, so that the letters after it are not
    # read as more hex digits ("\xf6" "ffnen").
    string(REGEX REPLACE "(\\\\x[0-9a-fA-F][0-9a-fA-F])" "\\1\" \"" line "${line}")
    string(FIND "${line}" "{port}" at)
    if(at EQUAL -1)
      set(head "${line}")
      set(tail "")
      set(names_port false)
    else()
      string(SUBSTRING "${line}" 0 ${at} head)
      math(EXPR after "${at} + 6")
      string(SUBSTRING "${line}" ${after} -1 tail)
      set(names_port true)
    endif()
    if(quiet STREQUAL "dropped")
      set(drops true)
    else()
      set(drops false)
    endif()
    string(APPEND names "  ${enumerator},\n")
    string(APPEND table_rows "    {ToolEnding::${enumerator}, \"${name}\", ${status}, \"${head}\", ${names_port}, \"${tail}\", ${drops}},\n")
  endforeach()
  string(REGEX REPLACE "\n$" "" PINPEEK_ENDING_NAMES "${names}")
  string(REGEX REPLACE "\n$" "" PINPEEK_ENDING_ROWS "${table_rows}")
  configure_file(${PROJECT_SOURCE_DIR}/lab/rig/common/tool_output.h.in ${dir}/common/tool_output.h @ONLY)
endfunction()
