#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# clang-tidy (bugprone, cert, performance, and the compiler's own warnings) and cppcheck over the tool's own
# sources: every source file of the targets that make the tool, as the
# build wrote them down (tool_layers.txt, cmake/tool_layers.cmake), each
# analysed with the flags it is compiled with (compile_commands.json). The
# Win32 layers come from the Windows tree, where there is one. Fails on any
# finding, where a source of those targets has no compile command, and
# where a source file of src/ belongs to no target of a tree analysed here
# (a file of a platform without a tree here, NAME-PLATFORM.cc, is named,
# not failed). Every
# tool runs to its end, so that one run shows every finding.
# Usage: static_analysis.sh SOURCE_DIR BUILD_DIR [WIN32_BUILD_DIR]
set -uo pipefail
source "$(dirname "$0")/../tests/missing_tool.sh"
source_dir=$1
build_dir=$2
win32_dir=${3:-}

for tool in clang-tidy cppcheck python3; do
  if ! command -v "$tool" > /dev/null; then
    missing_tool "$tool is not installed"
  fi
done

# tool_sources BUILD_DIR DATABASE_DIR: the tool's source files in that tree,
# one a line; fails where one of them has no compile command there. Writes
# the commands of the tool's own targets alone to DATABASE_DIR's
# compile_commands.json: a source that another target compiles again (the
# copies for the unit tests' C library) is analysed once, as the tool has it.
tool_sources() {
  python3 - "$1" "$2" <<'PYTHON'
import json, os, sys
build_dir, database_dir = sys.argv[1], sys.argv[2]
with open(os.path.join(build_dir, "tool_layers.txt"), encoding="utf-8") as layers:
    rows = [line.rstrip("\n").split("\t") for line in layers if line.strip()]
target_of = {os.path.realpath(row[2]): row[1] for row in rows if row[0] == "source"}
sources = sorted(target_of)
if not sources:
    sys.exit("no source of the tool in " + build_dir + "/tool_layers.txt")
with open(os.path.join(build_dir, "compile_commands.json"), encoding="utf-8") as database:
    entries = json.load(database)
commands = {}
for entry in entries:
    commands.setdefault(os.path.realpath(os.path.join(entry["directory"], entry["file"])), []).append(entry)
uncompiled = [source for source in sources if source not in commands]
if uncompiled:
    sys.exit("sources of the tool without a compile command in %s: %s" % (build_dir, " ".join(uncompiled)))
own = []
for source in sources:
    mark = "/%s.dir/" % target_of[source]
    of_target = [entry for entry in commands[source]
                 if mark in entry.get("command", " ".join(entry.get("arguments", [])))]
    own += of_target or commands[source]
with open(os.path.join(database_dir, "compile_commands.json"), "w", encoding="utf-8") as database:
    json.dump(own, database)
print("\n".join(sources))
PYTHON
}

# unassigned_sources SOURCE_DIR BUILD_DIR...: the source files of src/ (not
# the unit tests) that no target of the trees' tool_layers.txt holds, one a
# line, each after "fail", or after "elsewhere" for a platform's file
# (NAME-PLATFORM.cc) of a platform whose layers no tree here builds. A
# platform is built where its layers (floor 1) are: the tables (floor 0)
# hold every platform's knowledge in every tree.
unassigned_sources() {
  python3 - "$@" <<'PYTHON'
import glob, os, sys
source_dir, trees = sys.argv[1], sys.argv[2:]

def platform(path):
    name = os.path.basename(path)[:-len(".cc")]
    return name.rsplit("-", 1)[1] if "-" in name else None

analysed, built_here = set(), set()
for tree in trees:
    with open(os.path.join(tree, "tool_layers.txt"), encoding="utf-8") as layers:
        rows = [line.rstrip("\n").split("\t") for line in layers if line.strip()]
    floors = {row[1]: int(row[2]) for row in rows if row[0] == "target"}
    for row in rows:
        if row[0] == "source":
            analysed.add(os.path.realpath(row[2]))
            if floors.get(row[1]) == 1:
                built_here.add(platform(row[2]))
for path in sorted(glob.glob(os.path.join(glob.escape(source_dir), "src", "*.cc"))):
    path = os.path.realpath(path)
    if path.endswith("_test.cc") or path in analysed:
        continue
    elsewhere = platform(path) is not None and platform(path) not in built_here
    print(("elsewhere " if elsewhere else "fail ") + path)
PYTHON
}

status=0
checks='-*,bugprone-*,cert-*,performance-*,clang-diagnostic-*'
databases=$(mktemp -d)
trap 'rm -rf "$databases"' EXIT
mkdir "$databases/linux" "$databases/win32"
# sources_of BUILD_DIR ARRAY DATABASE_DIR: the tool's sources of that tree
# into ARRAY and their commands into DATABASE_DIR, or the end of the test
# where they cannot all be analysed.
sources_of() {
  local listed
  listed=$(tool_sources "$1" "$3") || exit 1
  mapfile -t "$2" <<< "$listed"
}

linux_sources=()
sources_of "$build_dir" linux_sources "$databases/linux"
echo "clang-tidy: ${#linux_sources[@]} files of the Linux tool:"
printf '  %s\n' "${linux_sources[@]}"
# tidy DATABASE_DIR CLANG_TIDY_OPTION... -- FILE...: clang-tidy over the files,
# a few at a time, each file's findings printed whole; fails on any.
tidy() {
  local build=$1 options=()
  shift
  while [ "$1" != "--" ]; do options+=("$1"); shift; done
  shift
  printf '%s\0' "$@" | xargs -0 -n 1 -P 4 \
    clang-tidy --quiet -p "$build" --checks="$checks" --warnings-as-errors='*' "${options[@]}"
}

# clang is not the compiler of the build: the GNU driver's musl specs mean nothing to it.
tidy "$databases/linux" --extra-arg=-Wno-unused-command-line-argument -- "${linux_sources[@]}" || status=1

win32_sources=()
if [ -n "$win32_dir" ]; then
  sources_of "$win32_dir" win32_sources "$databases/win32"
  mingw_gcc=$(ls -d /usr/lib/gcc/i686-w64-mingw32/*-win32 2>/dev/null | head -n 1)
  [ -n "$mingw_gcc" ] || missing_tool "no mingw-w64 headers"
  echo "clang-tidy: ${#win32_sources[@]} files of the Windows program, against the mingw-w64 headers:"
  printf '  %s\n' "${win32_sources[@]}"
  tidy "$databases/win32" --extra-arg-before=--target=i686-w64-mingw32 \
    --extra-arg=-isystem"$mingw_gcc/include/c++" \
    --extra-arg=-isystem"$mingw_gcc/include/c++/i686-w64-mingw32" \
    --extra-arg=-isystem/usr/i686-w64-mingw32/include \
    -- "${win32_sources[@]}" || status=1
fi

echo "cppcheck"
# useStlAlgorithm is left out: the tool's code uses C headers only, so
# <algorithm> is not to be had there.
cppcheck --quiet --error-exitcode=1 --std=c++17 --enable=warning,style,performance,portability \
  --suppress=useStlAlgorithm --inline-suppr -I"$source_dir/src" "${linux_sources[@]}" "${win32_sources[@]}" || status=1

while read -r verdict path; do
  if [ "$verdict" = fail ]; then
    echo "not analysed: $path is a source of no target of the tool in the trees given"
    status=1
  else
    echo "not analysed here: $path (no tree of its platform)"
  fi
done < <(unassigned_sources "$source_dir" "$build_dir" ${win32_dir:+"$win32_dir"})

if [ $status -eq 0 ]; then
  echo "static analysis: clean"
else
  echo "static analysis: findings above"
fi
exit $status
