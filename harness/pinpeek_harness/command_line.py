# SPDX-License-Identifier: MIT
"""The arguments a test script takes before unittest's own: each is taken
off the command line in turn, and a missing one ends the script with its
usage."""

import os
import sys

from .skipping import run_unittests


def take_argument(usage):
    """Takes the first argument after the script's name off sys.argv and
    returns it; ends the script with `usage` when there is none."""
    if len(sys.argv) < 2:
        sys.exit(usage)
    return sys.argv.pop(1)


def checkout_argument(usage):
    """The checkout a check reads, its first argument, as an absolute path."""
    return os.path.abspath(take_argument(usage))


def run_checks(*default_classes):
    """A check script's main, once its own arguments are taken: runs the
    unittest classes the command line names, or `default_classes` (every
    class of the script where none is given), and ends with the status for
    CTest."""
    sys.exit(run_unittests(sys.argv[:1] + (sys.argv[1:] or list(default_classes))))
