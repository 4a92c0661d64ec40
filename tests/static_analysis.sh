#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# clang-tidy (bugprone, cert, performance) and cppcheck over the tool's own
# sources: every file that the build compiles into the tool (the targets
# pinpeek and pinpeek_core), read from compile_commands.json, so that no new
# source escapes. The Win32 layer comes from the Windows tree, where there is
# one. Fails on any finding.
# Usage: static_analysis.sh SOURCE_DIR BUILD_DIR [WIN32_BUILD_DIR]
set -euo pipefail
source "$(dirname "$0")/missing_tool.sh"
source_dir=$1
build_dir=$2
win32_dir=${3:-}

for tool in clang-tidy cppcheck python3; do
  if ! command -v "$tool" > /dev/null; then
    missing_tool "$tool is not installed"
  fi
done

# tool_sources BUILD_DIR: the tool's source files, one a line.
tool_sources() {
  python3 - "$1/compile_commands.json" <<'PYTHON'
import json, re, sys
entries = json.load(open(sys.argv[1]))
files = {entry["file"] for entry in entries
         if re.search(r"CMakeFiles/pinpeek(_core)?\.dir/", entry.get("output", entry["command"]))}
if not files:
    sys.exit("no source of pinpeek or pinpeek_core in " + sys.argv[1])
print("\n".join(sorted(files)))
PYTHON
}

checks='-*,bugprone-*,cert-*,performance-*'
mapfile -t linux_sources < <(tool_sources "$build_dir")
echo "clang-tidy: ${#linux_sources[@]} files of the Linux tool"
clang-tidy --quiet -p "$build_dir" --checks="$checks" --warnings-as-errors='*' "${linux_sources[@]}"

win32_sources=()
if [ -n "$win32_dir" ]; then
  mapfile -t win32_sources < <(tool_sources "$win32_dir")
  mingw_gcc=$(ls -d /usr/lib/gcc/i686-w64-mingw32/*-win32 2>/dev/null | head -n 1)
  [ -n "$mingw_gcc" ] || missing_tool "no mingw-w64 headers"
  echo "clang-tidy: ${#win32_sources[@]} files of the Windows program, against the mingw-w64 headers"
  clang-tidy --quiet -p "$win32_dir" --checks="$checks" --warnings-as-errors='*' \
    --extra-arg-before=--target=i686-w64-mingw32 \
    --extra-arg=-isystem"$mingw_gcc/include/c++" \
    --extra-arg=-isystem"$mingw_gcc/include/c++/i686-w64-mingw32" \
    --extra-arg=-isystem/usr/i686-w64-mingw32/include \
    "${win32_sources[@]}"
fi

echo "cppcheck"
cppcheck --quiet --error-exitcode=1 --std=c++17 --enable=warning,style,performance,portability \
  --inline-suppr -I"$source_dir/src" "${linux_sources[@]}" "${win32_sources[@]}"
echo "static analysis: clean"
