#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Runs a Windows program under Wine in the sandbox (see pinpeek_harness/wine.py),
for CTest: makes the prefix, and runs the Windows unit tests.

Usage: wine_sandbox.py PREFIX_DIR [COMMAND...]
Without COMMAND it only makes the prefix (no COM port mapped).
"""

import sys

from pinpeek_harness import enter_sandbox, exit_missing
from pinpeek_harness import wine


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    missing = wine.missing()
    if missing:
        exit_missing(missing)
    enter_sandbox()
    prefix = wine.prepare_prefix(sys.argv[1], {})
    if len(sys.argv) == 2:
        print("wine: prefix ready")
        return 0
    process = prefix.run(sys.argv[2:], timeout=600)
    sys.stdout.buffer.write(process.stdout + process.stderr)
    sys.stdout.flush()
    prefix.kill_server()
    return process.returncode


if __name__ == "__main__":
    sys.exit(main())
