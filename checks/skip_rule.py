#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Every way a test skips keeps the one rule of pinpeek_harness/skipping.py:
a `SKIPPED: reason` line, then CTest's skip status 77, or 1 where the build
requires every tool (PINPEEK_REQUIRE_TOOLS=1): the rule as a command, the
shell tests' missing_tool, CMake's stand-in test for a missing part, and a
Python test that needs a git checkout.

Usage: skip_rule.py
"""

import contextlib
import io
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
import unittest.mock

from pinpeek_harness import require, run_unittests, skip_part

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.dirname(HERE)

REASON = "frobnicator 2 is not installed (it's a com tool)"
# PINPEEK_REQUIRE_TOOLS -> the status the rule ends with.
STATUSES = {"0": 77, "1": 1}

# A project of nothing but one part whose tool is missing, with the
# project's own helpers.
STAND_IN_PROJECT = """cmake_minimum_required(VERSION 3.21)
project(skip_rule NONE)
enable_testing()
set(BUILD_TESTING ON)
set(PINPEEK_PYTHON "${PYTHON}")
include("${PINPEEK_SOURCE_DIR}/cmake/summary.cmake")
include("${PINPEEK_SOURCE_DIR}/cmake/testing.cmake")
pinpeek_missing_tool(frobnicated "${REASON}" quick)
"""


def run(command, required, cwd=None):
    environment = dict(os.environ, PINPEEK_REQUIRE_TOOLS=required)
    return subprocess.run(command, cwd=cwd, env=environment, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, text=True)


class SkipRule(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="pinpeek skip's com ")
        self.addCleanup(shutil.rmtree, self.work)

    def assertRule(self, command, reason=REASON, skip_line_alone=True):
        for required, status in STATUSES.items():
            with self.subTest(command=command[:2], required=required):
                result = run(command, required)
                self.assertEqual(result.returncode, status, result.stdout)
                if skip_line_alone:
                    self.assertEqual(result.stdout, "SKIPPED: %s\n" % reason)
                elif required == "0":
                    self.assertIn("SKIPPED: %s" % reason, result.stdout)
                else:
                    self.assertIn(reason, result.stdout)

    def test_the_command(self):
        self.assertRule([sys.executable, os.path.join(SOURCE_DIR, "harness", "pinpeek_harness", "skipping.py"), REASON])

    def test_a_part_of_a_program_that_is_no_test(self):
        # The demo goes on past a part it cannot run; only the project's
        # own run counts the part as failed.
        for required, status in (("0", 0), ("1", 1)):
            with self.subTest(required=required):
                printed = io.StringIO()
                with unittest.mock.patch.dict(os.environ, PINPEEK_REQUIRE_TOOLS=required), \
                        contextlib.redirect_stdout(printed):
                    self.assertEqual(skip_part(REASON), status)
                self.assertEqual(printed.getvalue(), "SKIPPED: %s\n" % REASON)

    def test_a_shell_test(self):
        # The paths and the reason are arguments, never part of the script.
        self.assertRule(["bash", "-c", 'source "$1"; missing_tool "$2"; exit 3', "bash",
                         os.path.join(SOURCE_DIR, "tests", "missing_tool.sh"), REASON])

    def test_a_python_test_that_needs_a_checkout(self):
        # Not a checkout: the demo's test has nothing to clone.
        self.assertRule([sys.executable, os.path.join(SOURCE_DIR, "tests", "fresh_clone_demo.py"), self.work],
                        "%s is not a git checkout" % self.work, skip_line_alone=False)

    def test_the_stand_in_test_of_a_missing_part(self):
        cmake, ctest = shutil.which("cmake"), shutil.which("ctest")
        require(cmake and ctest, "cmake and ctest are not on PATH")
        source, build = os.path.join(self.work, "source"), os.path.join(self.work, "build")
        os.mkdir(source)
        with open(os.path.join(source, "CMakeLists.txt"), "w") as f:
            f.write(STAND_IN_PROJECT)
        # With the interpreter CMake found, and without one (the stand-in
        # for the Python tests themselves only prints the line).
        for python in (sys.executable, ""):
            with self.subTest(python=python):
                shutil.rmtree(build, ignore_errors=True)
                configured = run([cmake, "-S", source, "-B", build, "-DPYTHON=" + python,
                                  "-DPINPEEK_SOURCE_DIR=" + SOURCE_DIR, "-DREASON=" + REASON], "0")
                self.assertEqual(configured.returncode, 0, configured.stdout)
                listed = run([ctest, "--test-dir", build, "--show-only=json-v1"], "0").stdout
                self.assertEqual("skipping.py" in listed, bool(python),
                                 "the stand-in does not run the skip rule")
                # CTest passes the build's PINPEEK_REQUIRE_TOOLS (0) to the test.
                tested = run([ctest, "--test-dir", build, "-V"], "0")
                self.assertIn("SKIPPED: %s" % REASON, tested.stdout)
                self.assertRegex(tested.stdout, r"frobnicated \.+\*+Skipped")

if __name__ == "__main__":
    sys.exit(run_unittests(sys.argv))
