#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""The test oracles of the output bytes hold the tool's own: each kind of
line the real tool writes (the report at 0 and at 1, the open failure, the
status-read failure), run in the sandbox as the end-to-end tests run it
(pinpeek_harness/tool_runs.py),
is compared byte for byte with the harness's line
(harness/pinpeek_harness/output_lines.py) and with the lab's
(lab/rig/common/tool_output.h, printed by the program lab_output_lines). A text
changed in one of them alone fails here.

Usage: output_lines.py PATH_TO_PINPEEK PATH_TO_LAB_OUTPUT_LINES [unittest options]
"""

import os
import subprocess
import sys
import unittest
from typing import NamedTuple, Optional

from pinpeek_harness import (STATUS_READ_FAILED_LINE, PseudoTerminal, cts_line, enter_sandbox,
                             open_failed_line, run_unittests)
from pinpeek_harness.tool_runs import (TIOCM_CTS, TOOL, run_pinpeek, status_read_succeeds,
                                       traced_run)

LAB_OUTPUT_LINES = None  # set from the command line
COM_NAME = b"COM2:"


class LineKind(NamedTuple):
    kind: str                 # as lab_output_lines names it
    arguments: list
    device: str               # where the test's pty sits in the private /dev
    modem_lines: Optional[int]  # what TIOCMGET gives (strace); None: the pty's own failure
    status: int
    harness_line: bytes


KINDS = [
    LineKind(kind="report_clear", arguments=["2"], device="ttyS1", modem_lines=0, status=0,
             harness_line=cts_line(COM_NAME, False)),
    LineKind(kind="report_asserted", arguments=["2"], device="ttyS1",
             modem_lines=TIOCM_CTS, status=1, harness_line=cts_line(COM_NAME, True)),
    LineKind(kind="open_failed", arguments=["2"], device="ttyS0", modem_lines=None, status=255,
             harness_line=open_failed_line(COM_NAME)),
    LineKind(kind="status_read_failed", arguments=["2"], device="ttyS1", modem_lines=None,
             status=254, harness_line=STATUS_READ_FAILED_LINE),
]


def lab_lines():
    """{kind: bytes} of the lab's lines for COM_NAME."""
    printed = subprocess.run([LAB_OUTPUT_LINES, COM_NAME.decode()], capture_output=True,
                             text=True, check=True).stdout
    lines = {}
    for row in printed.splitlines():
        kind, *hex_bytes = row.split()
        lines[kind] = bytes(int(byte, 16) for byte in hex_bytes)
    return lines


class OutputLines(unittest.TestCase):
    def test_the_oracles_hold_the_tools_own_bytes(self):
        lab = lab_lines()
        self.assertEqual(sorted(lab), sorted(kind.kind for kind in KINDS))
        for kind in KINDS:
            with self.subTest(kind=kind.kind):
                port = PseudoTerminal()
                self.addCleanup(port.close)
                devices = {kind.device: port.path}
                if kind.modem_lines is None:
                    run = run_pinpeek(kind.arguments, devices)
                else:
                    run, _ = traced_run(kind.arguments, devices,
                                        status_read_succeeds(kind.modem_lines))
                self.assertEqual(run.status, kind.status)
                self.assertEqual(kind.harness_line, run.stdout, "the harness's line differs")
                self.assertEqual(lab[kind.kind], run.stdout, "the lab's line differs")


def main():
    global LAB_OUTPUT_LINES
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    TOOL.binary = os.path.abspath(sys.argv.pop(1))
    LAB_OUTPUT_LINES = os.path.abspath(sys.argv.pop(1))
    enter_sandbox()
    sys.exit(run_unittests(sys.argv))


if __name__ == "__main__":
    main()
