#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""The mutation run (tests/mutations/run.py) says what its faults did and
ends by it: 0 where the label caught each one, 1 where one was let
through, where one's text is gone from its file (named, with --match too)
and where --match names none. Against a fixture project of one file and
one `quick` test that holds a line of it, at a path with a blank and an
apostrophe; the file is as it was after each run.

Usage: mutation_runner.py SOURCE_DIR CMAKE [unittest options]
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import typing
import unittest

from pinpeek_harness import run_unittests, take_argument

RUNNER = None  # tests/mutations/run.py of the checkout
CMAKE = None

# The fixture: one file, and a test that passes while its line `held`
# stands (a fault of it is caught) and looks at nothing else (a fault of
# `loose` is let through).
FIXTURE_FILE = "held\nloose\n"
FIXTURE_PROJECT = """cmake_minimum_required(VERSION 3.21)
project(fixture NONE)
enable_testing()
add_test(NAME holds_its_line COMMAND grep -q -x held ${CMAKE_SOURCE_DIR}/src/lines.txt)
set_tests_properties(holds_its_line PROPERTIES LABELS quick)
"""


class Case(typing.NamedTuple):
    name: str
    faults: str          # the list's lines below its [src/lines.txt]
    match: typing.Optional[str]
    status: int          # how the run ends
    shown: tuple         # what its output says, each a line's start and its fault


CASES = (
    Case("caught", "held => broken", None, 0, (("caught", "held => broken"),)),
    Case("let through", "loose => broken", None, 1, (("LET THROUGH", "loose => broken"),)),
    Case("gone, matched", "held => broken\nvanished => broken", "vanished", 1,
         (("gone", "vanished => broken"),)),
    Case("gone beside a caught one", "held => broken\nvanished => broken", None, 1,
         (("caught", "held => broken"), ("gone", "vanished => broken"))),
    Case("gone past its line's count", "held => broken @ 2", None, 1, (("gone", "held => broken @ 2"),)),
    Case("none matched", "held => broken", "nothing like it", 1, ()),
)


class MutationRunner(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.mkdtemp(prefix="pinpeek-mutations-")
        cls.source = os.path.join(cls.scratch, "it's a com fixture")
        os.makedirs(os.path.join(cls.source, "src"))
        with open(os.path.join(cls.source, "CMakeLists.txt"), "w", encoding="utf-8") as f:
            f.write(FIXTURE_PROJECT)
        cls.file = os.path.join(cls.source, "src", "lines.txt")
        with open(cls.file, "w", encoding="utf-8") as f:
            f.write(FIXTURE_FILE)
        cls.build = os.path.join(cls.scratch, "the build")
        subprocess.run([CMAKE, "-S", cls.source, "-B", cls.build], stdout=subprocess.DEVNULL, check=True)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.scratch, True)

    def test_each_case_ends_by_its_faults(self):
        for case in CASES:
            with self.subTest(case=case.name):
                faults = os.path.join(self.scratch, "faults.txt")
                with open(faults, "w", encoding="utf-8") as f:
                    f.write("[src/lines.txt]\n%s\n" % case.faults)
                command = [sys.executable, RUNNER, self.source, self.build, "--jobs", "1", "--list", faults]
                if case.match is not None:
                    command += ["--match", case.match]
                done = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                      timeout=300)
                output = done.stdout + done.stderr
                self.assertEqual(done.returncode, case.status, output)
                for verdict, fault in case.shown:
                    # (A caught fault's line names the tests that caught it.)
                    self.assertRegex(output, r"(?m)^%s +[0-9.]+ s  src/lines\.txt: %s( \(.*\))?$"
                                     % (verdict, re.escape(fault)))
                if case.status and not case.shown:
                    self.assertIn(repr(case.match), output, "the run does not say what matched nothing")
                for verdict, fault in case.shown:
                    if verdict == "gone":
                        # Named again at the end, where the run says why it fails.
                        self.assertIn("\n  src/lines.txt: %s\n" % fault, done.stderr)
                with open(self.file, encoding="utf-8") as f:
                    self.assertEqual(f.read(), FIXTURE_FILE, "the run left its fault in")


def main():
    global RUNNER, CMAKE
    source_dir = os.path.abspath(take_argument(__doc__))
    RUNNER = os.path.join(source_dir, "tests", "mutations", "run.py")
    CMAKE = take_argument(__doc__)
    sys.exit(run_unittests(sys.argv))


if __name__ == "__main__":
    main()
