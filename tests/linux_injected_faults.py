#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""End-to-end tests of the Linux tool: errors no pseudo-terminal gives,
injected with strace into the calls on the port, and interrupted and short
writes of the line.

Usage: linux_injected_faults.py PATH_TO_PINPEEK [--emulator QEMU] [unittest options]
"""

import errno
from typing import NamedTuple

from pinpeek_harness import STATUS_READ_FAILED_LINE, open_failed_line
from pinpeek_harness import strace_trace
from pinpeek_harness.tool_runs import (PORT, PinpeekTestCase, tool_test_main, traced_run)

class InjectedFault(NamedTuple):
    label: str
    calls: str  # the system calls strace injects into, as -e inject= names them
    error: int
    status: int
    line: bytes


class ShortWrite(NamedTuple):
    injected: str  # what the first writes give, as strace's inject= says it
    lost: int      # bytes of the line lost
    writes: int    # writes of the line


class InjectedFaults(PinpeekTestCase):
    """Errors no pseudo-terminal gives, injected with strace on the calls
    that name the port or use its descriptor (-P). Under qemu-user they hit
    the host call qemu makes for the program's open, lock or ioctl, and
    qemu hands the errno back to the program, so each case still means what
    it says."""

    def test_injected_faults(self):
        open_failed, status_failed = open_failed_line(b"COM2:"), STATUS_READ_FAILED_LINE
        opens = "open,openat,openat2"
        cases = [
            InjectedFault(label="no device behind the node", calls=opens, error=errno.ENXIO,
                          status=255, line=open_failed),
            InjectedFault(label="driver gone", calls=opens, error=errno.ENODEV, status=255,
                          line=open_failed),
            InjectedFault(label="lock refused", calls="flock", error=errno.EAGAIN, status=255,
                          line=open_failed),
            InjectedFault(label="adapter unplugged", calls="ioctl", error=errno.EIO, status=254,
                          line=status_failed),
            InjectedFault(label="modem-status ioctl unsupported", calls="ioctl", error=errno.EINVAL,
                          status=254, line=status_failed),
            InjectedFault(label="interrupted", calls="ioctl", error=errno.EINTR, status=254,
                          line=status_failed),
        ]
        for label, calls, error, status, line in cases:
            for arguments in (["2"], ["2", "/n"]):
                with self.subTest(fault=label, arguments=arguments):
                    fault = "inject=%s:error=%s" % (calls, errno.errorcode[error])
                    run, trace = traced_run(arguments, {"ttyS1": self.port.path},
                                            ["-P", PORT, "-e", fault])
                    self.assertEqual((run.status, run.stdout, run.stderr), (status, line, b""))
                    # The tool itself met the injected error, on the port (a
                    # pty alone fails TIOCMGET too, with ENOTTY).
                    injected = [call for call in strace_trace.parse_trace(trace)
                                if "(INJECTED)" in call.result]
                    self.assertTrue(injected, "nothing injected")
                    self.assertIn(injected[0].name, calls.split(","))
                    self.assertIn(errno.errorcode[error], injected[0].result)
                    self.assertPortUntouched()

    def test_the_line_survives_interrupted_and_short_writes(self):
        # What a write may return, injected into the line's writes (each
        # injected one writes nothing): the rest of the line follows from
        # where the short write ended, across the pieces it is made of
        # (the text before the port's number, "3", the text after); EINTR is
        # retried; a write that wrote nothing ends it, and is not repeated.
        line = open_failed_line(b"COM3:")
        cases = [
            ShortWrite(injected="error=EINTR:when=1", lost=0, writes=2),
            ShortWrite(injected="retval=0:when=1", lost=len(line), writes=1),
            ShortWrite(injected="retval=10:when=1", lost=10, writes=2),
            ShortWrite(injected="retval=16:when=1", lost=16, writes=2),   # the first piece whole
            ShortWrite(injected="retval=17:when=1", lost=17, writes=2),   # and the name
            ShortWrite(injected="retval=20:when=1", lost=20, writes=2),   # into the last piece
            ShortWrite(injected="retval=5:when=1..3", lost=15, writes=4),
        ]
        for injected, lost, writes in cases:
            with self.subTest(writev=injected):
                run, trace = traced_run(["3"], {"ttyS1": self.port.path},
                                        ["-e", "inject=writev:" + injected])
                self.assertEqual((run.status, run.stdout), (255, line[lost:]))
                made = [call for call in strace_trace.parse_trace(trace)
                        if call.name in strace_trace.WRITE_CALLS]
                self.assertEqual(len(made), writes, made)
                self.assertPortUntouched()


if __name__ == "__main__":
    tool_test_main(__doc__)
