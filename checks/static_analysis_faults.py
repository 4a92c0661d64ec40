#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""The static analysis finds a fault in every layer of the tool: an
out-of-bounds write put into one source file of each layer, in a copy of
src/ in a temporary folder (the checkout is never edited), must be named by
both clang-tidy and cppcheck when checks/static_analysis.sh runs over the
copy, with the build trees' compile commands and source lists pointed at
it. Every target the build lists in tool_layers.txt has a row here, so a
new layer needs one.

Usage: static_analysis_faults.py SOURCE_DIR BUILD_DIR [WIN32_BUILD_DIR]
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
from typing import NamedTuple

from pinpeek_harness import exit_missing


class LayerFault(NamedTuple):
    layer: str       # the layer as the layout names it
    source: str      # the file of that layer the fault goes into, relative to src/
    after: str       # the fault goes on the line after the first line holding this
    windows: bool = False  # a file of the Windows tree only


FAULT = "  char bounds_fault[2];\n  bounds_fault[2] = 1;  // past the end\n"

ROWS = [
    LayerFault(layer="tables: settings", source="probe_settings.cc",
               after="ProbeSettings ParseCommandLine("),
    LayerFault(layer="tables: port names", source="port_names.cc",
               after="bool ParseComPortNumber("),
    LayerFault(layer="tables: modem bits", source="modem_status.cc",
               after="uint32_t ModemStatusFromPosixLines("),
    LayerFault(layer="tables: driver link", source="driver_link-linux.cc",
               after="bool LinksToLinuxDriver("),
    LayerFault(layer="tables: process status", source="process_status-linux.cc",
               after="bool ScanProcessStatus("),
    LayerFault(layer="serial-linux", source="serial_port-linux.cc",
               after="bool OpenSerialPort("),
    LayerFault(layer="serial-posix", source="serial_port-posix.cc",
               after="bool LockPosixPort("),
    LayerFault(layer="console-posix", source="console-posix.cc",
               after="void WriteStandardOutput("),
    LayerFault(layer="run", source="pinpeek.cc", after="int RunProbe("),
    LayerFault(layer="executable", source="pinpeek_main.cc", after="int main("),
    LayerFault(layer="serial-win32", source="serial_port-win32.cc", after="bool OpenSerialPort(", windows=True),
    LayerFault(layer="serial-win32: handles", source="standard_handles-win32.cc",
               after="HANDLE AvoidStandardHandles(", windows=True),
    LayerFault(layer="console-win32", source="console-win32.cc", after="void WriteStandardOutput(", windows=True),
]


def tool_layers(build_dir):
    """tool_layers.txt's rows, each a list of its fields."""
    with open(os.path.join(build_dir, "tool_layers.txt"), encoding="utf-8") as layers:
        return [line.rstrip("\n").split("\t") for line in layers if line.strip()]


def point_tree_at_copy(build_dir, copy_build_dir, source_dir, copy_dir):
    """The tree's compile commands and source list, with every path into
    SOURCE_DIR pointed into COPY_DIR instead, in COPY_BUILD_DIR."""
    os.makedirs(copy_build_dir)
    with open(os.path.join(build_dir, "compile_commands.json"), encoding="utf-8") as database:
        entries = json.load(database)
    for entry in entries:
        for key in ("file", "command"):
            entry[key] = entry[key].replace(source_dir, copy_dir)
    with open(os.path.join(copy_build_dir, "compile_commands.json"), "w", encoding="utf-8") as database:
        json.dump(entries, database)
    with open(os.path.join(copy_build_dir, "tool_layers.txt"), "w", encoding="utf-8") as layers:
        for row in tool_layers(build_dir):
            layers.write("\t".join(field.replace(source_dir, copy_dir) for field in row) + "\n")


def put_fault(path, after):
    """Puts FAULT into the file at PATH after the first line holding AFTER;
    returns the line number of the write past the end."""
    with open(path, encoding="utf-8") as source:
        lines = source.readlines()
    at = next(index for index, line in enumerate(lines) if after in line)
    if not lines[at].rstrip().endswith("{"):
        raise AssertionError("%s: the line holding %r opens no body" % (path, after))
    lines[at + 1:at + 1] = [FAULT]
    with open(path, "w", encoding="utf-8") as source:
        source.writelines(lines)
    return at + 3


def main():
    if len(sys.argv) not in (3, 4):
        sys.exit(__doc__)
    source_dir = os.path.realpath(sys.argv[1])
    build_dir = sys.argv[2]
    win32_dir = sys.argv[3] if len(sys.argv) == 4 else ""
    for tool in ("clang-tidy", "cppcheck"):
        if shutil.which(tool) is None:
            exit_missing("%s is not installed" % tool)

    problems = []
    trees = [("Linux", build_dir, False)] + ([("Windows", win32_dir, True)] if win32_dir else [])
    # Every target of every tree holds the file of a row.
    for name, tree, _ in trees:
        sources = [row for row in tool_layers(tree) if row[0] == "source"]
        row_files = {row.source for row in ROWS}
        covered = {target for _, target, path in sources if os.path.basename(path) in row_files}
        for target in sorted({target for _, target, _ in sources} - covered):
            problems.append("%s tree: the target %s holds no file of a fault row" % (name, target))

    rows = [row for row in ROWS if win32_dir or not row.windows]
    with tempfile.TemporaryDirectory(prefix="pinpeek-analysis-faults-") as work:
        copy_dir = os.path.join(work, "source")
        # Not the caches that other tests write meanwhile.
        for folder in ("src", "tests", "checks", "harness"):
            shutil.copytree(os.path.join(source_dir, folder), os.path.join(copy_dir, folder),
                            symlinks=True, ignore=shutil.ignore_patterns("__pycache__"))
        copy_trees = []
        for name, tree, windows in trees:
            copy_tree = os.path.join(work, name)
            point_tree_at_copy(tree, copy_tree, source_dir, copy_dir)
            copy_trees.append(copy_tree)
        fault_lines = {row: put_fault(os.path.join(copy_dir, "src", row.source), row.after)
                       for row in rows}
        run = subprocess.run(["bash", os.path.join(copy_dir, "checks", "static_analysis.sh"), copy_dir]
                             + copy_trees, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                             text=True, env=dict(os.environ, PINPEEK_REQUIRE_TOOLS="1"))
        if run.returncode == 0:
            problems.append("the analysis passed with a fault in every layer")
        for row in rows:
            where = "%s:%d:" % (os.path.join(copy_dir, "src", row.source), fault_lines[row])
            found = [line for line in run.stdout.splitlines() if line.startswith(where)]
            by = {"clang-tidy": any("[clang-diagnostic-array-bounds" in line for line in found),
                  "cppcheck": any("[arrayIndexOutOfBounds]" in line for line in found)}
            missed = [tool for tool, seen in by.items() if not seen]
            print("%-22s %-26s %s" % (row.layer, row.source,
                                      "missed by " + ", ".join(missed) if missed
                                      else "found by clang-tidy and cppcheck"))
            if missed:
                problems.append("%s (%s): the out-of-bounds write is missed by %s"
                                % (row.layer, row.source, ", ".join(missed)))
        if problems:
            print(run.stdout)
    for row in ROWS:
        if row not in rows:
            print("%-22s %-26s not analysed here: no Windows tree" % (row.layer, row.source))
    if problems:
        print("\n".join(problems))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
