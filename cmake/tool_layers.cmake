# SPDX-License-Identifier: MIT
# The targets that make the tool, written down for the checks that read
# them: tool_layers.txt in the build tree, tab-separated lines of
#   nm       the nm of this tree's toolchain
#   target   a target, its floor (0 the lowest), then its archive, or the
#            executable's own objects
#   source   a target, then the absolute path of one of its source files
# The static analysis takes its file list from it, so that a source added
# to a target is analysed without a pattern to keep up; the floor test
# (checks/library_floors.py) reads each target's symbols.

# pinpeek_write_tool_layers(TARGET FLOOR [TARGET FLOOR]...): writes
# tool_layers.txt for the targets.
function(pinpeek_write_tool_layers)
  set(lines "nm\t${CMAKE_NM}\n")
  set(pairs ${ARGN})
  while(pairs)
    list(POP_FRONT pairs target floor)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "EXECUTABLE")
      set(files "$<JOIN:$<TARGET_OBJECTS:${target}>,\t>")
    else()
      set(files "$<TARGET_FILE:${target}>")
    endif()
    string(APPEND lines "target\t${target}\t${floor}\t${files}\n")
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
  endwhile()
  file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/tool_layers.txt CONTENT "${lines}")
endfunction()
