#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""A plain configure, as the README's "From source" runs it, in a tree at a
path with a blank, an apostrophe and "com": with no build type given the
tool builds optimised with debug information (RelWithDebInfo), a build
type the caller gives (None, as Debian's packaging passes it, included) is
kept, a reconfigure keeps what the cache holds, and the summary says
which. The commands the summary shows, one per purpose, paste into a
shell: each one, pasted into bash as printed, runs ctest on that very tree
with the tests of its purpose, or cpack with that tree's package
configuration, into that tree (stand-ins first on PATH: ctest's has the
real one list the tests rather than run them). A plain configure registers
no test that needs the network or QEMU; with the lab, the README's demo on
a fresh clone is among the tests.

Only configures (no build), with the tests off where they are not looked
at.

Usage: configure_summary.py SOURCE_DIR CMAKE [unittest options]
"""

import json
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import unittest

from pinpeek_harness import run_unittests, take_argument

SOURCE_DIR = None
CMAKE = None
CTEST = None  # beside CMAKE

# The build type the caller gives (None: the option left out) -> the cache's
# build type, how the summary names it, the switches the tool's sources are
# compiled with and those they are not.
BUILD_TYPES = [
    {"given": None, "cached": "RelWithDebInfo", "summary": "RelWithDebInfo (pinpeek's default: none was given)",
     "with": ["-O2", "-g"], "without": []},
    {"given": "None", "cached": "None", "summary": "None", "with": [], "without": ["-O2", "-O3", "-Os", "-g"]},
    {"given": "Debug", "cached": "Debug", "summary": "Debug", "with": ["-g"], "without": ["-O2", "-O3", "-Os"]},
    {"given": "MinSizeRel", "cached": "MinSizeRel", "summary": "MinSizeRel", "with": ["-Os"], "without": ["-O2"]},
]

# The configures whose summary is pasted: their options, and the commands
# their summary shows, by part: for ctest, the label that every test it
# runs carries (None: every test of the tree but the soak, which runs by
# hand); for cpack, the generator.
CONFIGURES = [
    {"name": "plain", "options": [],
     "commands": {"quick loop": ("ctest", "quick"), "checks": ("ctest", "checks"),
                  "all tests": ("ctest", None), "Debian package": ("cpack", "DEB")}},
    {"name": "lab", "options": ["-DPINPEEK_LAB=ON"],
     "commands": {"quick loop": ("ctest", "quick"), "checks": ("ctest", "checks"), "lab tests": ("ctest", "lab"),
                  "all tests": ("ctest", None), "Debian package": ("cpack", "DEB")}},
]
# Labels of the tests that need the network or QEMU: the lab's guests,
# whose kernels are downloaded, the demo on a fresh clone, qemu-user.
NETWORK_OR_QEMU = {"lab", "demo", "arm"}
# What the lab brings that a plain tree must not run.
LAB_ONLY = "fresh_clone_demo"
# Stand-ins, first on PATH, that keep the arguments the shell gave them:
# ctest's then has the real ctest list the tests they select; cpack's
# stops there (the tree is not built).
STAND_INS = {
    "ctest": """#!/bin/sh
printf '%s\\n' "$@" > "$PINPEEK_PASTED_ARGUMENTS"
exec "$PINPEEK_REAL_CTEST" "$@" --show-only=json-v1
""",
    "cpack": """#!/bin/sh
printf '%s\\n' "$@" > "$PINPEEK_PASTED_ARGUMENTS"
""",
}


def plain_environment():
    """The caller's environment without what would choose a build type or
    flags of its own."""
    env = dict(os.environ)
    for name in ("CMAKE_BUILD_TYPE", "CXXFLAGS", "CPPFLAGS", "LDFLAGS", "CMAKE_GENERATOR"):
        env.pop(name, None)
    return env


def labels(test):
    """The labels of a test in ctest's JSON listing."""
    for field in test.get("properties", []):
        if field["name"] == "LABELS":
            return set(field["value"])
    return set()


def summary(output):
    """The summary's lines, by part: part -> (yes or no, what it says)."""
    lines = {}
    shown = output.split("-- pinpeek will build:\n", 1)[1]
    for line in shown.split("\n"):
        match = re.match(r"^  (yes|no ) (\S+(?: \S+)*?)  +(.*)$", line)
        if not match:
            break
        lines[match.group(2)] = (match.group(1).strip(), match.group(3))
    return lines


class ConfigureSummary(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.mkdtemp(prefix="pinpeek-configure-")
        self.addCleanup(shutil.rmtree, self.scratch, True)
        self.folder = os.path.join(self.scratch, "it's a com dir")
        os.mkdir(self.folder)

    def configure(self, tree, options):
        done = subprocess.run([CMAKE, "-S", SOURCE_DIR, "-B", tree] + options, env=plain_environment(),
                              stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=300)
        self.assertEqual(done.returncode, 0, done.stdout[-2000:] + done.stderr[-2000:])
        return summary(done.stdout)

    def compile_switches(self, tree):
        with open(os.path.join(tree, "compile_commands.json"), encoding="utf-8") as f:
            commands = json.load(f)
        for command in commands:
            if command["file"].endswith(os.path.join("src", "pinpeek.cc")):
                return shlex.split(command["command"])
        self.fail("src/pinpeek.cc is not in compile_commands.json")

    def test_build_types(self):
        for row in BUILD_TYPES:
            with self.subTest(given=row["given"]):
                tree = os.path.join(self.folder, "type %s" % row["given"])
                options = ["-DBUILD_TESTING=OFF"]
                if row["given"] is not None:
                    options.append("-DCMAKE_BUILD_TYPE=" + row["given"])
                # The second configure is a reconfigure, given nothing: the
                # cache's build type stays.
                for configure_options in (options, []):
                    shown = self.configure(tree, configure_options)
                    self.assertRegex(shown["Linux tool"][1],
                                     r"^pinpeek: dynamic, not stripped, %s, " % re.escape(row["summary"]))
                    cache = subprocess.run([CMAKE, "-L", "-N", tree], capture_output=True, text=True,
                                           check=True).stdout
                    self.assertIn("CMAKE_BUILD_TYPE:STRING=%s\n" % row["cached"], cache)
                    switches = self.compile_switches(tree)
                    for switch in row["with"]:
                        self.assertIn(switch, switches)
                    for switch in row["without"]:
                        self.assertNotIn(switch, switches)

    def listing(self, arguments):
        """ctest's JSON listing of what `arguments` select: name -> labels."""
        done = subprocess.run([CTEST] + arguments + ["--show-only=json-v1"],
                              capture_output=True, text=True, timeout=120)
        self.assertEqual(done.returncode, 0, done.stderr)
        return {test["name"]: labels(test) for test in json.loads(done.stdout)["tests"]}

    def test_commands_paste_into_a_shell(self):
        bin_dir = os.path.join(self.scratch, "bin")
        os.mkdir(bin_dir)
        for tool, script in STAND_INS.items():
            with open(os.path.join(bin_dir, tool), "w", encoding="utf-8") as f:
                f.write(script)
            os.chmod(os.path.join(bin_dir, tool), 0o755)
        recorded = os.path.join(self.scratch, "arguments")
        env = dict(os.environ, PATH=bin_dir + os.pathsep + os.environ.get("PATH", ""),
                   PINPEEK_REAL_CTEST=CTEST, PINPEEK_PASTED_ARGUMENTS=recorded)
        for row in CONFIGURES:
            with self.subTest(configure=row["name"]):
                tree = os.path.join(self.folder, row["name"])
                shown = self.configure(tree, row["options"])
                every_test = self.listing(["--test-dir", tree])
                commands = {part: text for part, (_, text) in shown.items()
                            if text.split(" ", 1)[0] in STAND_INS}
                self.assertEqual(sorted(commands), sorted(row["commands"]))
                for part, (tool, meant) in row["commands"].items():
                    command = commands[part]
                    self.assertEqual(command.split(" ", 1)[0], tool, command)
                    # Pasted into bash, as printed, in another folder.
                    pasted = subprocess.run(["bash"], input=command + "\n", cwd=self.scratch, env=env,
                                            capture_output=True, text=True, timeout=120)
                    self.assertEqual(pasted.returncode, 0, "%s: %s" % (command, pasted.stderr))
                    with open(recorded, encoding="utf-8") as f:
                        arguments = f.read().splitlines()
                    # As bash read it, this tree whole: what Python's shell words say.
                    self.assertEqual([tool] + arguments, shlex.split(command, comments=True))
                    if tool == "ctest":
                        self.assert_runs_tests(command, arguments, tree, meant, pasted.stdout, every_test)
                    else:
                        self.assertEqual(arguments[:6], ["--config", os.path.join(tree, "CPackConfig.cmake"),
                                                         "-B", tree, "-G", meant], command)
                        self.assertTrue(os.path.isfile(arguments[1]), command)
                needing = sorted(name for name, marks in every_test.items() if marks & NETWORK_OR_QEMU)
                if row["options"]:
                    self.assertIn(LAB_ONLY, needing)
                else:
                    self.assertEqual(needing, [], "a plain tree's tests that need the network or QEMU")

    def assert_runs_tests(self, command, arguments, tree, label, listing, every_test):
        """That a pasted ctest command ran in `tree` the tests of `label`."""
        self.assertEqual(arguments[:2], ["--test-dir", tree], command)
        selected = {test["name"]: labels(test) for test in json.loads(listing)["tests"]}
        self.assertTrue(selected, "%s selects no test" % command)
        if label is None:
            meant = {name for name, marks in every_test.items() if marks != {"soak"}}
            self.assertEqual(set(selected), meant, command)
        else:
            self.assertEqual([name for name, marks in selected.items() if label not in marks], [],
                             "%s: tests without the label %s" % (command, label))


def main():
    global SOURCE_DIR, CMAKE, CTEST
    SOURCE_DIR = os.path.abspath(take_argument(__doc__))
    CMAKE = take_argument(__doc__)
    CTEST = os.path.join(os.path.dirname(shutil.which(CMAKE)), "ctest")
    sys.exit(run_unittests(sys.argv))


if __name__ == "__main__":
    main()
