# SPDX-License-Identifier: MIT
# A document as a package installs it: every relative link that points to a
# file the package ships beside the documents is made to point to it there,
# and every other relative link (a file only the sources have) becomes its
# text, followed by where it is; on the manual page, the footer's "pinpeek"
# takes the version from project(). Markdown links and images, and the
# manual page's .UR links, are rewritten; anchors, web links and links
# within the document are kept. What a Markdown document says for the
# sources alone (how the web copy is made), between a
# `<!-- in the sources only: begin -->` and an `... end -->` line, is left
# out.
#
# cmake -DINPUT=FILE -DOUTPUT=FILE -DSOURCE_PATH=PATH [-DSHIPPED=PAIRS] [-DVERSION=V]
#       -P installed_document.cmake
#   SOURCE_PATH: the document's path in the sources (README.md, doc/pinpeek.1.md,
#                doc/pinpeek.1), which a Markdown document's links are
#                relative to (the manual page's are relative to the top)
#   SHIPPED: source-path=installed-name pairs, `|` between them, of the
#            files that lie beside the installed document
cmake_minimum_required(VERSION 3.21)
foreach(variable INPUT OUTPUT SOURCE_PATH)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "installed_document.cmake needs -D${variable}=")
  endif()
endforeach()
file(READ "${INPUT}" text)
# A Markdown document's links are relative to its folder; the manual page's
# to the sources' top (as doc/web_copy.py reads them).
if(SOURCE_PATH MATCHES "\\.md$")
  cmake_path(GET SOURCE_PATH PARENT_PATH document_folder)
else()
  set(document_folder "")
endif()
string(REPLACE "|" ";" shipped_pairs "${SHIPPED}")

# Sets `result` to the target that `target` (a link of the document) has
# in the package, or to "" where the package lacks its file; `file` to the
# file's path in the sources.
function(installed_target target result file)
  if(target MATCHES "^#" OR target MATCHES "^[a-z]+:")
    set(${result} "${target}" PARENT_SCOPE)
    set(${file} "" PARENT_SCOPE)
    return()
  endif()
  string(REGEX MATCH "^[^#]*" path "${target}")
  string(LENGTH "${path}" path_length)
  string(SUBSTRING "${target}" ${path_length} -1 anchor)
  if(document_folder)
    set(path "${document_folder}/${path}")
  endif()
  cmake_path(NORMAL_PATH path)
  set(${file} "${path}" PARENT_SCOPE)
  foreach(pair ${shipped_pairs})
    string(REPLACE "=" ";" pair "${pair}")
    list(GET pair 0 source)
    list(GET pair 1 installed)
    if(path STREQUAL source)
      set(${result} "${installed}${anchor}" PARENT_SCOPE)
      return()
    endif()
  endforeach()
  set(${result} "" PARENT_SCOPE)
endfunction()

# The words that say where a file the package lacks is.
function(in_the_sources link_text file result)
  string(FIND "${link_text}" "${file}" named)
  if(named EQUAL -1)
    set(${result} "${link_text} (${file} in pinpeek's sources)" PARENT_SCOPE)
  else()
    set(${result} "${link_text} (in pinpeek's sources)" PARENT_SCOPE)
  endif()
endfunction()

set(markdown FALSE)
if(SOURCE_PATH MATCHES "\\.md$")
  set(markdown TRUE)
  set(sources_only_begin "\n<!-- in the sources only: begin -->\n")
  set(sources_only_end "\n<!-- in the sources only: end -->\n")
  while(TRUE)
    string(FIND "${text}" "${sources_only_begin}" begin)
    if(begin EQUAL -1)
      break()
    endif()
    string(SUBSTRING "${text}" ${begin} -1 rest)
    string(FIND "${rest}" "${sources_only_end}" end)
    if(end EQUAL -1)
      message(FATAL_ERROR "${SOURCE_PATH}: an 'in the sources only' part without its end line")
    endif()
    string(LENGTH "${sources_only_end}" end_length)
    math(EXPR after "${end} + ${end_length}")
    string(SUBSTRING "${text}" 0 ${begin} before)
    string(SUBSTRING "${rest}" ${after} -1 rest)
    # The blank line before the part stays; the one after it goes with it.
    string(REGEX REPLACE "^\n" "" rest "${rest}")
    set(text "${before}\n${rest}")
  endwhile()
  set(link_pattern "(!?)\\[([^]]*)\\]\\(([^)]*)\\)")
else()
  # .UR target, the link's text on one line, .UE and what follows it.
  set(link_pattern "\n\\.UR ([^\n]*)\n([^\n]*)\n\\.UE([^\n]*)")
  if(DEFINED VERSION)
    string(REGEX REPLACE "(\n\\.TH [^\n]* \"pinpeek)\"" "\\1 ${VERSION}\"" text "${text}")
  endif()
endif()
set(written "")
while(TRUE)
  string(REGEX MATCH "${link_pattern}" link "${text}")
  # Taken before any other match (an if(MATCHES) too) clears them.
  set(match_1 "${CMAKE_MATCH_1}")
  set(match_2 "${CMAKE_MATCH_2}")
  set(match_3 "${CMAKE_MATCH_3}")
  if(link STREQUAL "")
    break()
  endif()
  if(markdown)
    set(image "${match_1}")
    set(link_text "${match_2}")
    set(target "${match_3}")
  else()
    set(target "${match_1}")
    set(link_text "${match_2}")
    set(after "${match_3}")
  endif()
  string(FIND "${text}" "${link}" at)
  string(SUBSTRING "${text}" 0 ${at} before)
  string(LENGTH "${link}" length)
  math(EXPR rest_from "${at} + ${length}")
  string(SUBSTRING "${text}" ${rest_from} -1 text)
  installed_target("${target}" new_target file)
  if(markdown)
    if(new_target STREQUAL "")
      # (A picture the package lacks becomes its description.)
      in_the_sources("${link_text}" "${file}" replacement)
    else()
      set(replacement "${image}[${link_text}](${new_target})")
    endif()
  elseif(new_target STREQUAL "")
    in_the_sources("${link_text}" "${file}" replacement)
    string(STRIP "${after}" after)
    set(replacement "\n${replacement}${after}")
  else()
    set(replacement "\n.UR ${new_target}\n${link_text}\n.UE${after}")
  endif()
  string(APPEND written "${before}${replacement}")
endwhile()
string(APPEND written "${text}")
file(WRITE "${OUTPUT}" "${written}")
