#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Labels follow folders: every test of the tree carries a label (so that
`ctest -L quick` and the other labels hold every test), a test registered
from checks/ carries `checks` and is not `quick`, and a `checks` test is
registered from checks/, or from lab/ (the lab's own checks). Where a test
is registered from is the CMakeLists.txt that called add_test, or the
helper that does (pinpeek_add_test), as `ctest --show-only=json-v1` tells
it. Checked on the tree, and on small lists that each hold one fault.

Usage: test_labels.py CTEST BUILD_DIR SOURCE_DIR [unittest options]
"""

import json
import os
import subprocess
import sys
import unittest

from pinpeek_harness import run_checks, take_argument

CTEST = BUILD_DIR = SOURCE_DIR = None  # set from the command line
# The folders a `checks` test may be registered from.
CHECK_FOLDERS = ("checks", "lab")


def registered_tests(listing, source_dir):
    """[(name, labels, folder)] of ctest's JSON listing; folder is the
    top folder of the source tree whose CMakeLists.txt registered the test
    ("" for the top directory)."""
    graph = listing["backtraceGraph"]
    tests = []
    for test in listing["tests"]:
        labels = []
        for prop in test.get("properties", []):
            if prop["name"] == "LABELS":
                labels = prop["value"]
        # From the add_test call up to the first frame outside the helpers
        # of cmake/.
        folder, node = "", test.get("backtrace")
        while node is not None:
            frame = graph["nodes"][node]
            path = os.path.relpath(os.path.realpath(graph["files"][frame["file"]]), os.path.realpath(source_dir))
            if not path.startswith("cmake" + os.sep):
                folder = path.split(os.sep)[0] if os.sep in path else ""
                break
            node = frame.get("parent")
        tests.append((test["name"], labels, folder))
    return tests


def problems(tests):
    found = []
    for name, labels, folder in tests:
        if not labels:
            found.append("%s has no label" % name)
        if folder == "checks" and "checks" not in labels:
            found.append("%s is registered from checks/ without the label checks" % name)
        if folder == "checks" and "quick" in labels:
            found.append("%s is quick: it belongs in tests/, not checks/" % name)
        if "checks" in labels and folder not in CHECK_FOLDERS:
            found.append("%s carries checks but is registered from %s/: it belongs in checks/"
                         % (name, folder or "the top directory"))
    return found


class TestLabels(unittest.TestCase):
    def test_the_tree_s_tests_follow_their_folders(self):
        shown = subprocess.run([CTEST, "--show-only=json-v1", "--test-dir", BUILD_DIR],
                               stdout=subprocess.PIPE, check=True).stdout
        tests = registered_tests(json.loads(shown), SOURCE_DIR)
        self.assertTrue(tests, "ctest lists no test in %s" % BUILD_DIR)
        self.assertEqual(problems(tests), [])

    # Each row: a test as the listing gives it, and the one problem found.
    FAULTS = [
        ("no label", ("t", [], "tests"), "t has no label"),
        ("a check without checks", ("t", ["quick"], "checks"), "t is registered from checks/ without"),
        ("a quick test in checks/", ("t", ["checks", "quick"], "checks"), "t is quick"),
        ("checks from tests/", ("t", ["checks"], "tests"), "t carries checks but is registered from tests/"),
        ("checks from the top", ("t", ["checks"], ""), "registered from the top directory"),
    ]

    def test_each_fault_is_found(self):
        for label, test, problem in self.FAULTS:
            with self.subTest(label):
                self.assertTrue([found for found in problems([test]) if problem in found], problems([test]))
        for fine in (("t", ["checks"], "checks"), ("t", ["checks"], "lab"), ("t", ["quick"], "tests"),
                     ("t", ["windows"], "tests")):
            self.assertEqual(problems([fine]), [], fine)

    def test_the_folder_is_the_registering_file_s(self):
        listing = {"backtraceGraph": {"files": ["/s/cmake/testing.cmake", "/s/checks/CMakeLists.txt",
                                                "/s/CMakeLists.txt", "/s/lab/CMakeLists.txt"],
                                      "nodes": [{"file": 2}, {"file": 1, "parent": 0},
                                                {"file": 0, "parent": 1}, {"file": 3, "parent": 0}]},
                   "tests": [{"name": "helper", "backtrace": 2},
                             {"name": "direct", "backtrace": 3,
                              "properties": [{"name": "LABELS", "value": ["checks"]}]}]}
        self.assertEqual(registered_tests(listing, "/s"), [("helper", [], "checks"), ("direct", ["checks"], "lab")])


if __name__ == "__main__":
    CTEST = take_argument(__doc__)
    BUILD_DIR = os.path.abspath(take_argument(__doc__))
    SOURCE_DIR = os.path.abspath(take_argument(__doc__))
    run_checks()
