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


def mount(source, target, fstype, flags):
    check(libc.mount(source and source.encode(), target.encode(),
                     fstype and fstype.encode(), flags, None), "mount %s" % target)


STATUS_READ_FAILED_LINE = b"Fehler beim Modemstatus\r\n"


def open_failed_line(port_name):
    return b"Kann Comport " + port_name + b" nicht \xf6ffnen\r\n"


def require(condition, reason):
    """Skips a test whose precondition this machine lacks; in CI, fails it."""
    if not condition:
        if os.environ.get("CI") == "true":
            raise AssertionError("required in CI: " + reason)
        raise unittest.SkipTest(reason)


def exit_missing(reason):
    """Ends a test script whose tool this machine lacks: a visible skip
    (status 77, CTest's skip) on a laptop, a failure in CI."""
    print("SKIPPED: " + reason)
    sys.exit(1 if os.environ.get("CI") == "true" else 77)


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
