#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""A plain configure, as the README's "From source" runs it, in a tree at a
path with a blank, an apostrophe and "com": with no build type given the
tool builds optimised with debug information (RelWithDebInfo), a build
type the caller gives (None, as Debian's packaging passes it, included) is
kept, a reconfigure keeps what the cache holds, and the summary says
which. The commands the summary shows paste into a shell: each one, as
bash reads the line, names that very tree, and runs there.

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


def plain_environment():
    """The caller's environment without what would choose a build type or
    flags of its own."""
    env = dict(os.environ)
    for name in ("CMAKE_BUILD_TYPE", "CXXFLAGS", "CPPFLAGS", "LDFLAGS", "CMAKE_GENERATOR"):
        env.pop(name, None)
    return env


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

    def test_commands_paste_into_a_shell(self):
        tree = os.path.join(self.folder, "b")
        shown = self.configure(tree, [])
        tests = shown["tests"][1]
        command = tests.split(" (", 1)[0]
        # As a shell reads it: the command and this tree, whole.
        self.assertEqual(shlex.split(command), ["ctest", "--test-dir", tree])
        # Pasted into bash, in another folder, with ctest's listing asked for.
        pasted = subprocess.run(["bash"], input=command + " --show-only=json-v1\n", cwd=self.scratch,
                                capture_output=True, text=True, timeout=120)
        self.assertEqual(pasted.returncode, 0, pasted.stderr)
        listing = json.loads(pasted.stdout)
        self.assertTrue(listing["tests"], "the pasted command listed no test of the tree")


def main():
    global SOURCE_DIR, CMAKE
    SOURCE_DIR = os.path.abspath(take_argument(__doc__))
    CMAKE = take_argument(__doc__)
    sys.exit(run_unittests(sys.argv))


if __name__ == "__main__":
    main()
