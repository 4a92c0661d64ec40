# SPDX-License-Identifier: MIT
# How a test is registered: every test carries labels (`quick` for the
# tool's own tests that need no root, QEMU, Wine or network and end in
# seconds, the loop after a change of src/; `checks` for the repository's
# own checks, as quick but about the documents, the build and the tests
# themselves; `windows`, `arm`, `packaging`, `fuzz`, `sanitized`, `lab`,
# `faults`, `root` for the rest; CONTRIBUTING.md says what each is for), ends with
# status 77 where it skips, learns from CTest whether a missing tool is a
# skip or a failure, and finds the shared harness on its PYTHONPATH. A part
# or test whose tool is missing is registered here too
# (pinpeek_missing_tool), as is the tool's libraries' copy for programs on
# another C library.

# pinpeek_add_test(NAME name LABELS label... COMMAND command... [PROPERTIES property value...])
function(pinpeek_add_test)
  cmake_parse_arguments(PARSE_ARGV 0 test "" "NAME" "LABELS;COMMAND;PROPERTIES")
  if(NOT test_NAME OR NOT test_LABELS OR NOT test_COMMAND)
    message(FATAL_ERROR "pinpeek_add_test needs NAME, LABELS and COMMAND: ${ARGV}")
  endif()
  add_test(NAME ${test_NAME} COMMAND ${test_COMMAND})
  set_tests_properties(${test_NAME} PROPERTIES LABELS "${test_LABELS}" SKIP_RETURN_CODE 77
                       ${test_PROPERTIES})
  pinpeek_pass_required_tools(${test_NAME})
endfunction()

# Tells test scripts whether a missing tool is a skip or a failure (through
# CTest, not through a variable that outsiders also set), and where the
# shared harness is.
function(pinpeek_pass_required_tools)
  if(PINPEEK_REQUIRE_TOOLS)
    set(required 1)
  else()
    set(required 0)
  endif()
  set_property(TEST ${ARGN} APPEND PROPERTY ENVIRONMENT PINPEEK_REQUIRE_TOOLS=${required})
  # The shared harness (harness/pinpeek_harness), which the Python tests,
  # the lab and the benchmark import by its name.
  set_property(TEST ${ARGN} APPEND PROPERTY ENVIRONMENT PYTHONPATH=${PROJECT_SOURCE_DIR}/harness)
  # The XDG folders under the build tree, so that what a tool keeps there
  # (matplotlib's and fontconfig's caches, menu entries) stays out of the
  # home of whoever runs the tests; scripts/test compares the home's listing
  # before and after.
  foreach(kind CACHE CONFIG DATA)
    string(TOLOWER ${kind} folder)
    set_property(TEST ${ARGN} APPEND PROPERTY ENVIRONMENT
                 XDG_${kind}_HOME=${PROJECT_BINARY_DIR}/test-home/${folder})
  endforeach()
  # The interpreter of the skip rule (tests/missing_tool.sh), once found.
  if(Python3_EXECUTABLE)
    set_property(TEST ${ARGN} APPEND PROPERTY ENVIRONMENT PINPEEK_PYTHON=${Python3_EXECUTABLE})
  endif()
endfunction()

# The same for every test of the calling directory that add_test registered
# itself; a test there that carries no label takes the directory's name
# (lab/: `lab`).
function(pinpeek_mark_tests_of_directory)
  get_property(tests DIRECTORY PROPERTY TESTS)
  get_filename_component(directory_label ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  foreach(test ${tests})
    get_test_property(${test} LABELS labels)
    if(NOT labels)
      set_tests_properties(${test} PROPERTIES LABELS ${directory_label})
    endif()
  endforeach()
  if(tests)
    set_tests_properties(${tests} PROPERTIES SKIP_RETURN_CODE 77)
    pinpeek_pass_required_tools(${tests})
  endif()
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

# pinpeek_library_copy(LIBRARY TARGET): the sources of the tool's library
# LIBRARY (PINPEEK_TOOL_LIBRARIES) compiled once more into a library TARGET
# of their own, for programs whose C library or instrumentation differs
# from the tool's (the fuzzer's coverage hooks; see pinpeek_on_system_libc).
function(pinpeek_library_copy library target)
  get_target_property(sources ${library} SOURCES)
  get_target_property(directory ${library} SOURCE_DIR)
  set(absolute_sources "")
  foreach(source ${sources})
    cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${directory})
    list(APPEND absolute_sources ${source})
  endforeach()
  add_library(${target} STATIC ${absolute_sources})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(${target} PRIVATE ${PINPEEK_TOOL_FLAGS})
endfunction()

# pinpeek_on_system_libc(VARIABLE LIBRARY): sets VARIABLE to the tool's
# library LIBRARY as a program on the system's C library links it (the unit
# tests, the lab's rig): LIBRARY itself, or, beside a musl tool, its copy
# LIBRARY_on_system_libc, made once, which links the copies of the floors
# below it as LIBRARY links them.
function(pinpeek_on_system_libc variable library)
  if(NOT PINPEEK_MUSL_SPECS)
    set(${variable} ${library} PARENT_SCOPE)
    return()
  endif()
  set(copy ${library}_on_system_libc)
  if(NOT TARGET ${copy})
    pinpeek_library_copy(${library} ${copy})
    get_target_property(below ${library} LINK_LIBRARIES)
    foreach(floor ${below})
      if(floor IN_LIST PINPEEK_TOOL_LIBRARIES)
        pinpeek_on_system_libc(floor_copy ${floor})
        target_link_libraries(${copy} PUBLIC ${floor_copy})
      endif()
    endforeach()
  endif()
  set(${variable} ${copy} PARENT_SCOPE)
endfunction()
