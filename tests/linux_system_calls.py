#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""What the Linux tool asks of the kernel, seen through strace: a name
outside the table touches no file, and the rules on the port's descriptor
(pinpeek_harness/system_calls.py) hold on every path.

Usage: linux_system_calls.py PATH_TO_PINPEEK [--emulator QEMU] [unittest options]
"""

import os
import re
from typing import NamedTuple, Optional

from pinpeek_harness import STATUS_READ_FAILED_LINE, cts_line, ending
from pinpeek_harness import strace_trace, system_calls
from pinpeek_harness.tool_runs import (PORT, TIOCM_CTS, TOOL, PinpeekTestCase, ioctls_elsewhere,
                                       status_read_succeeds, tool_test_main, traced_run)

# What a dynamically linked build's loader or qemu-user reads on their own.
# (An empty path is a call on an open descriptor, AT_EMPTY_PATH.)
RUNTIME_PATHS = re.compile(r'^(/etc/ld\.so|/lib|/usr/lib|/proc/|/sys/|/etc/qemu-binfmt/|$)')
# The calls that name a file or touch a descriptor's device.
FILE_CALLS = {"open", "openat", "openat2", "creat", "stat", "lstat", "fstatat64", "newfstatat",
              "statx", "access", "faccessat", "faccessat2", "readlink", "readlinkat", "mknod",
              "mknodat", "mkdir", "mkdirat", "unlink", "unlinkat", "rename", "renameat",
              "truncate", "chdir", "ioctl", "flock", "write", "writev"}


class RulesCase(NamedTuple):
    arguments: list
    modem_lines: Optional[int]  # the port's ioctls made to succeed with these lines; None: the pty's own
    status: int
    output: bytes
    line_writes: int  # writes of the line


class SystemCalls(PinpeekTestCase):
    """What the tool asks of the kernel, seen through strace: the rules on
    the port's descriptor (system_calls.port_rule_faults), however the C
    library, the architecture or a harmless change shape the calls."""

    def test_names_outside_the_table_touch_no_file(self):
        for name in ("3x", "4 a", "500", "1/../../etc/passwd"):
            with self.subTest(name=name):
                run, trace = traced_run([name])
                self.assertEqual(run.status, 255)
                calls = [call for call in strace_trace.parse_trace(trace)
                         if call.name in FILE_CALLS]
                binary = os.path.realpath(TOOL.binary)
                writes = [call for call in calls if call.name in ("write", "writev")]
                # A call on a descriptor alone (an ioctl, a lock) touches a file.
                touched = [call for call in calls if call not in writes and not (
                    strace_trace.quoted_paths(call)
                    and all(RUNTIME_PATHS.match(path) or path == binary
                            for path in strace_trace.quoted_paths(call)))]
                self.assertEqual(touched, [])
                self.assertEqual(len(writes), 1, calls)
                self.assertRegex(writes[0].arguments[0], r"^1<")
                # The open failure's line: its text before the port's name.
                self.assertIn(ending("open_failed").template.split(b"{port}")[0].decode(), writes[0].arguments[1])

    def test_port_rules_hold_on_every_path(self):
        cases = [
            RulesCase(arguments=["2"], modem_lines=None, status=254,  # a pty: ENOTTY
                      output=STATUS_READ_FAILED_LINE, line_writes=1),
            RulesCase(arguments=["2"], modem_lines=0, status=0, output=cts_line(b"COM2:", False),
                      line_writes=1),
            RulesCase(arguments=["2", "/n"], modem_lines=TIOCM_CTS, status=1, output=b"",
                      line_writes=0),
        ]
        for arguments, bits, status, output, writes in cases:
            with self.subTest(arguments=arguments, lines=bits):
                tamper = status_read_succeeds(bits) if bits is not None else ()
                run, trace = traced_run(arguments, {"ttyS1": self.port.path}, tamper)
                self.assertEqual((run.status, run.stdout), (status, output))
                self.assertEqual(system_calls.port_rule_faults(trace, PORT, writes), [],
                                 "\n".join(trace))
                self.assertEqual(ioctls_elsewhere(trace), [])
                self.assertPortUntouched()


if __name__ == "__main__":
    tool_test_main(__doc__)
