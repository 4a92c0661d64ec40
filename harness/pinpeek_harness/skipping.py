# SPDX-License-Identifier: MIT
"""The one rule for a test whose tool or precondition this machine lacks:
where the build requires every tool (PINPEEK_REQUIRE_TOOLS=1, the project's
own run) it fails; otherwise it skips visibly, with a `SKIPPED: reason` line
and CTest's skip status. Everything else that skips runs this file as a
command (it imports nothing of the package, so it runs by its path):

    python3 harness/pinpeek_harness/skipping.py REASON

prints `SKIPPED: REASON` and ends 77, or 1 where every tool is required:
the shell tests through tests/missing_tool.sh, and CMake's stand-in test
for a part whose tool is missing (cmake/testing.cmake)."""

import os
import sys
import unittest

SKIP_STATUS = 77


def tools_required():
    """True where the build was configured to fail rather than skip."""
    return os.environ.get("PINPEEK_REQUIRE_TOOLS") == "1"


def skip_line(reason):
    return "SKIPPED: " + reason


def missing_status(reason):
    """Prints the skip line and returns the status a test program whose
    tool is missing ends with: 1 where every tool is required, else the
    skip status."""
    print(skip_line(reason), flush=True)
    return 1 if tools_required() else SKIP_STATUS


def skip_part(reason):
    """For a program that is no test (the demo): prints the skip line of
    one part it cannot run here and returns the status that part adds to
    the program's end: 1 where every tool is required, else 0."""
    print(skip_line(reason), flush=True)
    return 1 if tools_required() else 0


def exit_missing(reason):
    """Ends a test program whose tool this machine lacks."""
    sys.exit(missing_status(reason))


def require(condition, reason):
    """Inside a unittest case: skips it where `condition` is false, or fails
    it where every tool is required."""
    if not condition:
        if tools_required():
            raise AssertionError("required by this build: " + reason)
        raise unittest.SkipTest(reason)


class _OneFailurePerCause(unittest.TextTestResult):
    """A test's rows (subtests) that fail with the same first line of their
    message are one failure: the first row's in full, with the others named
    after it, so that one changed string is one block to read, not one per
    row."""

    def __init__(self, *arguments, **options):
        super().__init__(*arguments, **options)
        self._causes = {}  # (test, first line) -> [index in failures, later rows]

    def addSubTest(self, test, subtest, err):
        if err is not None and issubclass(err[0], test.failureException):
            key = (test.id(), (str(err[1]).splitlines() or [""])[0])
            if key in self._causes:
                self._causes[key][1].append(subtest)
                return
            self._causes[key] = [len(self.failures), []]
        super().addSubTest(test, subtest, err)

    def printErrors(self):
        for (_, first_line), (index, later) in self._causes.items():
            if later:
                subtest, text = self.failures[index]
                self.failures[index] = (subtest, text + "\nThe same failure (%s) in %d more rows:\n%s\n" % (
                    first_line, len(later), "\n".join("  " + row._subDescription() for row in later)))
        super().printErrors()


def run_unittests(argv):
    """Runs the unittest cases named in `argv` (all when none) and returns
    the exit status for CTest: the skip status when every case was skipped,
    so that the skip shows in CTest's summary. Each reason for a skip is
    printed as its skip line; the rows that fail alike, once."""
    runner = unittest.TextTestRunner(verbosity=2, resultclass=_OneFailurePerCause)
    program = unittest.main(argv=[argv[0]] + argv[1:], exit=False, testRunner=runner)
    result = program.result
    for reason in sorted({reason for _, reason in result.skipped}):
        print(skip_line(reason), flush=True)
    if not result.wasSuccessful():
        return 1
    if result.testsRun > 0 and len(result.skipped) == result.testsRun:
        return SKIP_STATUS
    return 0


def main(argv):
    """The command: skipping.py REASON..."""
    if len(argv) < 2:
        print("usage: skipping.py REASON", file=sys.stderr)
        return 2
    return missing_status(" ".join(argv[1:]))


if __name__ == "__main__":
    sys.exit(main(sys.argv))
