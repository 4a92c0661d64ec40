#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""End-to-end tests of the Linux tool: each cause of a failed open that
the manual's FAILURES table lists (its rows of status 255, read from
doc/pinpeek.1), made in a private /dev, ends with 255 and the open-failure
line, and the same run without the cause reaches the port (a pty: the
status failure, 254). The cause that needs another user runs as nobody
(AsNobody, which needs root); the one that needs a real adapter is the
USB lab's.

Usage: linux_open_failures.py PATH_TO_PINPEEK [--emulator QEMU] [unittest options]
"""

import fcntl
import os
import re
import termios
import typing

from pinpeek_harness import STATUS_READ_FAILED_LINE, open_failed_line, other_users_exist, require
from pinpeek_harness.tool_runs import PinpeekTestCase, run_pinpeek, tool_test_main

TOP = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir)
MANUAL = os.path.join(TOP, "doc", "pinpeek.1")


def manual_open_failures():
    """The causes of the Linux failure table's rows of status 255, each as
    one line of text."""
    with open(MANUAL, encoding="utf-8") as page:
        text = page.read()
    section = text.split("\n.SH FAILURES\n", 1)[1].split("\n.SH ", 1)[0]
    table = section.split("On Linux", 1)[1].split("\n.TE\n", 1)[0]
    return [" ".join(cause.split()).replace("\\-", "-")
            for cause in re.findall(r"^255\tT\{\n(.*?)\nT\}", table, re.M | re.S)]


def no_such_node(test, present):
    return b"COM2:", run_pinpeek(["2"], {"ttyS0" if present else "ttyS1": test.port.path})


def link_to_nothing(test, present):
    # As udev links, relative; the adapter behind it unplugged (ttyUSB5 gone).
    return b"COM400:", run_pinpeek(["400"], {"ttyUSB0": test.port.path},
                                   links={"pinpeek/400": "../ttyUSB5" if present else "../ttyUSB0"})


def node_without_device(test, present):
    # /dev/tty in a session with no controlling terminal: a node whose
    # driver has no device behind it (ENXIO).
    return b"COM2:", run_pinpeek(["2"], {"ttyS1": "/dev/tty" if present else test.port.path},
                                 before_exec=os.setsid)


def no_permission(test, present):
    os.fchmod(test.port.slave, 0o600 if present else 0o666)
    return b"COM2:", run_pinpeek(["2"], {"ttyS1": test.port.path}, unprivileged=True)


def held_with_a_lock(test, present):
    holder = os.open(test.port.path, os.O_RDWR | os.O_NOCTTY)
    try:
        if present:
            fcntl.flock(holder, fcntl.LOCK_EX | fcntl.LOCK_NB)
        return b"COM2:", run_pinpeek(["2"], {"ttyS1": test.port.path})
    finally:
        os.close(holder)


def held_exclusive(test, present):
    # Root opens past TIOCEXCL: where the test runs as root the tool runs as
    # nobody; an ordinary user's sandbox is root in its own namespace only,
    # which TIOCEXCL stops as well.
    os.fchmod(test.port.slave, 0o666)
    if present:
        fcntl.ioctl(test.port.slave, termios.TIOCEXCL)
    try:
        return b"COM2:", run_pinpeek(["2"], {"ttyS1": test.port.path},
                                     unprivileged=other_users_exist())
    finally:
        fcntl.ioctl(test.port.slave, termios.TIOCNXCL)


def name_outside_the_table(test, present):
    name = "500" if present else "2"
    return b"COM%s:" % name.encode(), run_pinpeek([name], {"ttyS1": test.port.path})


class Cause(typing.NamedTuple):
    begins: str        # how the manual's row begins
    run: typing.Any    # run(test, present) -> (the port as the line names it, the run); None: the lab's
    another_user: bool = False  # the tool runs as nobody, which needs root


CAUSES = [
    Cause("no such device node", no_such_node),
    Cause("a link whose device is gone", link_to_nothing),
    Cause("a node with no device or driver behind it", node_without_device),
    Cause("permission denied", no_permission, another_user=True),
    Cause("held with a lock by another program", held_with_a_lock),
    Cause("held exclusive (TIOCEXCL)", held_exclusive),
    Cause("a name outside the table", name_outside_the_table),
    # The CH340 whose first open's status read fails: the USB lab's cases.
    Cause("a CH340 that refuses or never answers", None),
]
LAB_CH340_CASES = ("first_opener_status_stalled", "first_opener_status_never_answered")


class CauseRuns(PinpeekTestCase):
    """The manual's causes that a class runs: those of another user or not."""
    another_user = False

    def check_causes(self):
        rows = manual_open_failures()
        for cause in CAUSES:
            if cause.run is None or cause.another_user != self.another_user:
                continue
            with self.subTest(cause=cause.begins):
                self.assertTrue([row for row in rows if row.startswith(cause.begins)],
                                "the manual's failure table has no row for this cause")
                com_name, run = cause.run(self, True)
                self.assertEqual((run.status, run.stdout, run.stderr), (255, open_failed_line(com_name), b""))
                # Without the cause the run reaches the port, a pty: no modem lines.
                _, run = cause.run(self, False)
                self.assertEqual((run.status, run.stdout, run.stderr), (254, STATUS_READ_FAILED_LINE, b""))
                self.assertPortUntouched()


class OpenFailureCauses(CauseRuns):
    def test_each_cause_fails_the_open(self):
        self.check_causes()

    def test_every_cause_the_manual_lists_has_its_case(self):
        rows = manual_open_failures()
        self.assertTrue(rows, "no rows of status 255 in %s's Linux failure table" % MANUAL)
        for row in rows:
            with self.subTest(row=row):
                self.assertEqual(len([cause for cause in CAUSES if row.startswith(cause.begins)]), 1,
                                 "no case here (or more than one) for the manual's cause")
        with open(os.path.join(TOP, "lab", "rig", "chips", "ch340.cc"), encoding="utf-8") as chip:
            text = chip.read()
        for name in LAB_CH340_CASES:
            self.assertIn('.name = "%s"' % name, text, "the lab's CH340 case for the manual's cause")


class AsNobody(CauseRuns):
    """The causes only another user meets; running the tool as nobody
    needs root."""
    another_user = True

    def setUp(self):
        require(other_users_exist(), "running the tool as nobody needs root")
        super().setUp()

    def test_each_cause_fails_the_open(self):
        self.check_causes()


if __name__ == "__main__":
    tool_test_main(__doc__)
