# SPDX-License-Identifier: MIT
"""What the end-to-end tests, the Wine sandbox and the benchmark share:
mounts through libc, the tool's exact output lines, and pseudo-terminals that
stand in for serial ports."""

import ctypes
import os
import sys
import termios
import unittest

CLONE_NEWNS = 0x00020000
CLONE_NEWUSER = 0x10000000
MS_BIND = 0x1000
MS_REC = 0x4000
MS_PRIVATE = 1 << 18
MNT_DETACH = 2

libc = ctypes.CDLL(None, use_errno=True)
libc.mount.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p,
                       ctypes.c_ulong, ctypes.c_char_p]


def check(result, what):
    """Raises OSError with errno when a libc call returned non-zero."""
    if result != 0:
        error = ctypes.get_errno()
        raise OSError(error, "%s: %s" % (what, os.strerror(error)))


def mount(source, target, fstype, flags, data=None):
    check(libc.mount(source and source.encode(), target.encode(),
                     fstype and fstype.encode(), flags, data and data.encode()),
          "mount %s" % target)


STATUS_READ_FAILED_LINE = b"Fehler beim Modemstatus\r\n"


def open_failed_line(port_name):
    return b"Kann Comport " + port_name + b" nicht \xf6ffnen\r\n"


def tools_required():
    """True where the build was configured to fail rather than skip a test
    whose tool or precondition is missing (the project's own test run)."""
    return os.environ.get("PINPEEK_REQUIRE_TOOLS") == "1"


def require(condition, reason):
    """Skips a test whose precondition this machine lacks, or fails it where
    every tool is required."""
    if not condition:
        if tools_required():
            raise AssertionError("required by this build: " + reason)
        raise unittest.SkipTest(reason)


def exit_missing(reason):
    """Ends a test script whose tool this machine lacks: a visible skip
    (status 77, CTest's skip), or a failure where every tool is required."""
    print("SKIPPED: " + reason)
    sys.exit(1 if tools_required() else 77)


def run_unittests(argv):
    """Runs the unittest cases named in `argv` (all when none) and returns
    the exit status for CTest: 77 when every case was skipped, so that the
    skip shows in CTest's summary."""
    program = unittest.main(argv=[argv[0]] + argv[1:], exit=False, verbosity=2)
    result = program.result
    if not result.wasSuccessful():
        return 1
    if result.testsRun > 0 and len(result.skipped) == result.testsRun:
        return 77
    return 0


class PseudoTerminal:
    """A pty of the test's own, standing in for a serial port: the slave is
    the port, the master shows whatever was written to it."""

    def __init__(self):
        self.master, self.slave = os.openpty()
        self.path = os.ttyname(self.slave)
        os.set_blocking(self.master, False)
        self.settings = termios.tcgetattr(self.slave)

    def bytes_sent_to_port(self):
        try:
            return os.read(self.master, 65536)
        except BlockingIOError:
            return b""

    def settings_unchanged(self):
        return termios.tcgetattr(self.slave) == self.settings

    def close(self):
        os.close(self.master)
        os.close(self.slave)
