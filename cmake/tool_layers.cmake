# SPDX-License-Identifier: MIT
# The targets that make the tool, written down for the checks that read
# them: tool_layers.txt in the build tree, one tab-separated line per
# source file of each target ("source", the target, the file's absolute
# path). The static analysis takes its file list from it, so a source
# added to a target is analysed without a pattern to keep up.

# pinpeek_write_tool_layers(TARGET...): writes tool_layers.txt for the
# targets, in the order given.
function(pinpeek_write_tool_layers)
  set(lines "")
  foreach(target ${ARGN})
    get_target_property(sources ${target} SOURCES)
    get_target_property(directory ${target} SOURCE_DIR)
    foreach(source ${sources})
      # The compiled sources; the Windows version resource is an object.
      if(NOT source MATCHES "\\.(cc|c)$")
        continue()
      endif()
      cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${directory} NORMALIZE)
      string(APPEND lines "source\t${target}\t${source}\n")
    endforeach()
  endforeach()
  file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/tool_layers.txt CONTENT "${lines}")
endfunction()
