# SPDX-License-Identifier: MIT
"""How a step of the lab ends when it ran and did not do what it should:
Failed, with the lines that show why, and how such an ending is printed.
(A step that cannot run here raises guest.Missing instead.)"""

import sys


class Failed(Exception):
    """A step of the lab ran and failed; `lines` show why."""

    def __init__(self, message, lines=()):
        super().__init__(message)
        self.lines = list(lines)


def show_failure(failure, prefix="lab: "):
    print(prefix + str(failure))
    for line in failure.lines:
        print("  " + line)
    sys.stdout.flush()
