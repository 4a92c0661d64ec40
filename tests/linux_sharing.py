#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""End-to-end tests of the Linux tool: the port's sharing with other
programs, its lock, and the failures only another user meets (AsNobody,
which needs root to run the tool as nobody).

Usage: linux_sharing.py PATH_TO_PINPEEK [--emulator QEMU] [unittest options]
"""

import fcntl
import os
import termios

from pinpeek_harness import open_failed_line, other_users_exist, require
from pinpeek_harness.tool_runs import PinpeekTestCase, run_pinpeek, tool_test_main

class Sharing(PinpeekTestCase):
    def test_port_locked_by_another_program_fails_to_open(self):
        # Any lock another program holds shuts the tool out: a shared one
        # too, since the tool asks for the port unshared.
        holder = os.open(self.port.path, os.O_RDWR | os.O_NOCTTY)
        self.addCleanup(os.close, holder)
        for lock in ("LOCK_EX", "LOCK_SH"):
            fcntl.flock(holder, getattr(fcntl, lock) | fcntl.LOCK_NB)
            for arguments in (["2"], ["2", "/n"]):
                with self.subTest(lock=lock, arguments=arguments):
                    run = run_pinpeek(arguments, {"ttyS1": self.port.path})
                    self.assertEqual(run.status, 255)
                    self.assertEqual(run.stdout, open_failed_line(b"COM2:"))
            fcntl.flock(holder, fcntl.LOCK_UN)
        run = run_pinpeek(["2"], {"ttyS1": self.port.path})
        self.assertEqual(run.status, 254)

    def test_port_open_elsewhere_without_a_lock_still_opens(self):
        other = os.open(self.port.path, os.O_RDWR | os.O_NOCTTY)
        self.addCleanup(os.close, other)
        run = run_pinpeek(["2"], {"ttyS1": self.port.path})
        self.assertEqual(run.status, 254)
        # And the run left no lock behind.
        fcntl.flock(other, fcntl.LOCK_EX | fcntl.LOCK_NB)


class AsNobody(PinpeekTestCase):
    """Failures that only another user meets; running the tool as nobody
    needs root."""

    def setUp(self):
        require(other_users_exist(), "running the tool as nobody needs root")
        super().setUp()

    def test_permission_denied(self):
        os.fchmod(self.port.slave, 0o600)
        run = run_pinpeek(["2"], {"ttyS1": self.port.path}, unprivileged=True)
        self.assertEqual((run.status, run.stdout), (255, open_failed_line(b"COM2:")))
        self.assertEqual(run.stderr, b"")

    def test_device_busy(self):
        # TIOCEXCL set by another program: open() answers EBUSY to all but root.
        os.fchmod(self.port.slave, 0o666)
        run = run_pinpeek(["2"], {"ttyS1": self.port.path}, unprivileged=True)
        self.assertEqual(run.status, 254, "nobody can open the port when it is not busy")
        fcntl.ioctl(self.port.slave, termios.TIOCEXCL)
        try:
            run = run_pinpeek(["2"], {"ttyS1": self.port.path}, unprivileged=True)
        finally:
            fcntl.ioctl(self.port.slave, termios.TIOCNXCL)
        self.assertEqual((run.status, run.stdout), (255, open_failed_line(b"COM2:")))


if __name__ == "__main__":
    tool_test_main(__doc__)
