#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""End-to-end tests of the Linux tool: the port's sharing with other
programs, its lock, the manual's retry after another run held the port,
and the failures only another user meets (AsNobody, which needs root to
run the tool as nobody).

Usage: linux_sharing.py PATH_TO_PINPEEK [--emulator QEMU] [unittest options]
"""

import fcntl
import os
import re
import shutil
import signal
import subprocess
import tempfile
import termios

from pinpeek_harness import STATUS_READ_FAILED_LINE, open_failed_line, other_users_exist, require
from pinpeek_harness.process_fixtures import stopped_run
from pinpeek_harness.tool_runs import (TOOL, PinpeekTestCase, enter_private_dev, run_pinpeek,
                                       tool_test_main)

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


MANUAL_PAGE = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "doc", "pinpeek.1")


def manual_retry():
    """The manual page's shell example that retries after a 255, as a
    reader copies it (no roff escapes)."""
    with open(MANUAL_PAGE, encoding="utf-8") as f:
        blocks = re.findall(r"^\.EX\n(.*?)^\.EE", f.read(), re.S | re.M)
    retries = [block.replace("\\-", "-") for block in blocks
               if "$?" in block and "[ $s = 255 ]" in block]
    return retries[0] if len(retries) == 1 else None


class ManualRetry(PinpeekTestCase):
    """The manual's retry after a 255 outlasts another run that holds the
    port, on a drain-delay pl2303 port (its sysfs link faked), which holds
    it the longest: through the wait after the open and the helper's
    close."""

    def test_the_retry_outlasts_a_run_on_a_pl2303_port(self):
        if TOOL.emulator:
            self.skipTest("qemu-user's own threads sleep too")
        strace = shutil.which("strace")
        require(strace, "strace is not installed")
        recipe = manual_retry()
        self.assertIsNotNone(recipe, "no one retry example in the manual page")
        number = int(re.search(r"pinpeek (\d+)", recipe).group(1))
        self.assertTrue(100 <= number <= 199, "the retry example names no USB adapter's port")
        devices = {"ttyUSB%d" % (number - 100): self.port.path}
        drivers = {os.stat(self.port.path).st_rdev: "pl2303"}
        binary = os.path.realpath(TOOL.binary)
        folder = tempfile.mkdtemp(prefix="pinpeek-retry-")
        self.addCleanup(shutil.rmtree, folder)
        # Each of the recipe's runs reports its status to the test when it ends.
        ends = os.path.join(folder, "ends")
        os.mkfifo(ends)
        with open(os.path.join(folder, "pinpeek"), "w") as f:
            f.write('#!/bin/sh\n"%s" "$@"\ns=$?\necho $s > "%s"\nexit $s\n' % (binary, ends))
        os.chmod(os.path.join(folder, "pinpeek"), 0o755)
        # The other run is held as it looks up its driver, the port open and
        # locked, until the recipe's first run has ended: its wait after the
        # open and its close are still to come.
        rdev = os.stat(self.port.path).st_rdev
        link = "/sys/dev/char/%d:%d/device/driver" % (os.major(rdev), os.minor(rdev))
        holder = subprocess.Popen(
            [strace, "-f", "-qq", "-o", os.devnull, "-P", link,
             "-e", "inject=readlink,readlinkat:signal=SIGSTOP", binary, str(number)],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
            preexec_fn=lambda: enter_private_dev(devices, (), False, drivers, None))
        self.addCleanup(holder.wait)
        self.addCleanup(holder.kill)
        held = stopped_run(binary, holder.pid)
        self.assertIsNotNone(held, "the other run was not held")
        script = subprocess.Popen(
            ["sh", "-c", recipe + 'echo "status $s"\n'], cwd=folder,
            env=dict(os.environ, PATH=folder + os.pathsep + os.environ.get("PATH", "")),
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            preexec_fn=lambda: enter_private_dev(devices, (), False, drivers, None))
        self.addCleanup(script.kill)
        with open(ends) as runs:
            first = runs.readline().strip()
            os.kill(held, signal.SIGCONT)
            output, errors = script.communicate(timeout=20)
            second = runs.read().split()
        holder_output, _ = holder.communicate(timeout=20)
        # The first run found the port held, the retry found it free: a pty
        # has no modem lines (254).
        self.assertEqual((first, second), ("255", ["254"]), errors)
        self.assertEqual(output, open_failed_line(b"COM%d:" % number) + STATUS_READ_FAILED_LINE
                         + b"status 254\n")
        self.assertEqual(holder_output, STATUS_READ_FAILED_LINE)
        self.assertPortUntouched()


if __name__ == "__main__":
    tool_test_main(__doc__)
