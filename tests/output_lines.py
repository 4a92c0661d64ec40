#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""The table of the tool's endings (harness/pinpeek_harness/endings.txt)
holds the tool's own: for each row the real tool, run in the sandbox as the
end-to-end tests run it (pinpeek_harness/tool_runs.py) on a pty met as the
row says, ends with the row's status and writes its line byte for byte,
and with /n writes it or leaves it out as the row says. The lab's header
made from the table (common/tool_output.h, printed by the program
lab_output_lines) gives the same rows and bytes. A text changed in the tool
or the table alone fails here.

Usage: output_lines.py PATH_TO_PINPEEK PATH_TO_LAB_OUTPUT_LINES [unittest options]
"""

import os
import subprocess
import sys
import unittest

from pinpeek_harness import ENDINGS, PseudoTerminal, enter_sandbox, run_unittests
from pinpeek_harness.tool_runs import TOOL, run_pinpeek, status_read_succeeds, traced_run

LAB_OUTPUT_LINES = None  # set from the command line


def lab_rows():
    """{name: (status, quiet, bytes)} of the lab's endings, each for the
    port its pty run names."""
    rows = {}
    for ending in ENDINGS:
        printed = subprocess.run([LAB_OUTPUT_LINES, ending.com_name().decode()], capture_output=True,
                                 text=True, check=True).stdout
        for row in printed.splitlines():
            name, status, quiet, *hex_bytes = row.split()
            if name == ending.name:
                rows[name] = (int(status), quiet == "dropped", bytes(int(byte, 16) for byte in hex_bytes))
    return rows


class OutputLines(unittest.TestCase):
    def run_as_the_row_says(self, ending, arguments):
        port = PseudoTerminal()
        self.addCleanup(port.close)
        devices = {ending.pty_device(): port.path}
        if ending.modem_lines() is None:
            return run_pinpeek(arguments, devices)
        return traced_run(arguments, devices, status_read_succeeds(ending.modem_lines()))[0]

    def test_the_table_holds_the_tools_own_bytes(self):
        for ending in ENDINGS:
            with self.subTest(ending=ending.name):
                run = self.run_as_the_row_says(ending, ending.arguments())
                self.assertEqual((run.status, run.stdout), (ending.status, ending.line(ending.com_name())))
                quiet = self.run_as_the_row_says(ending, ending.arguments() + ["/n"])
                self.assertEqual((quiet.status, quiet.stdout),
                                 (ending.status, ending.quiet_line(ending.com_name())), "with /n")

    def test_the_lab_s_header_is_the_table(self):
        self.assertEqual(lab_rows(), {ending.name: (ending.status, ending.quiet_drops,
                                                    ending.line(ending.com_name()))
                                      for ending in ENDINGS})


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
