# SPDX-License-Identifier: MIT
"""The arguments a test script takes before unittest's own: each is taken
off the command line in turn, and a missing one ends the script with its
usage."""

import sys


def take_argument(usage):
    """Takes the first argument after the script's name off sys.argv and
    returns it; ends the script with `usage` when there is none."""
    if len(sys.argv) < 2:
        sys.exit(usage)
    return sys.argv.pop(1)
