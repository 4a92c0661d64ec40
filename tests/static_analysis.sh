#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# clang-tidy (bugprone, cert, performance) and cppcheck over the tool's own
# sources, both platform layers included. Fails on any finding.
# Usage: static_analysis.sh SOURCE_DIR BUILD_DIR (with compile_commands.json)
set -euo pipefail
source "$(dirname "$0")/missing_tool.sh"
source_dir=$1
build_dir=$2

for tool in clang-tidy cppcheck; do
  if ! command -v "$tool" > /dev/null; then
    missing_tool "$tool is not installed"
  fi
done

cd "$source_dir"
portable=(src/probe_settings.cc src/port_names.cc src/modem_status.cc src/pinpeek.cc src/pinpeek_main.cc)
posix=(src/serial_port-linux.cc src/console-posix.cc)
win32=(src/serial_port-win32.cc src/console-win32.cc)
checks='-*,bugprone-*,cert-*,performance-*'

echo "clang-tidy: portable code and the Linux layer"
clang-tidy --quiet -p "$build_dir" --checks="$checks" --warnings-as-errors='*' \
  "${portable[@]}" "${posix[@]}"

echo "clang-tidy: the Win32 layer, against the mingw-w64 headers"
mingw_gcc=$(ls -d /usr/lib/gcc/i686-w64-mingw32/*-win32 2>/dev/null | head -n 1)
if [ -z "$mingw_gcc" ]; then
  missing_tool "no mingw-w64 headers"
fi
clang-tidy --quiet --checks="$checks" --warnings-as-errors='*' "${win32[@]}" -- \
  --target=i686-w64-mingw32 -std=c++17 -Isrc \
  -isystem "$mingw_gcc/include/c++" -isystem "$mingw_gcc/include/c++/i686-w64-mingw32" \
  -isystem /usr/i686-w64-mingw32/include

echo "cppcheck"
cppcheck --quiet --error-exitcode=1 --std=c++17 --enable=warning,style,performance,portability \
  --inline-suppr -Isrc "${portable[@]}" "${posix[@]}" "${win32[@]}"
echo "static analysis: clean"
