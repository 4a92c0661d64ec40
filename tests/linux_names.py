#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""End-to-end tests of the Linux tool: the names and arguments it takes,
which device each COM name reaches, the status and line of each way the
run fails, and whatever a hostile command line holds. Each run in a
private /dev (pinpeek_harness/tool_runs.py).

Usage: linux_names.py PATH_TO_PINPEEK [--emulator QEMU] [unittest options]
"""

import os
import tempfile
from typing import NamedTuple

from pinpeek_harness import STATUS_READ_FAILED_LINE, open_failed_line, system_calls
from pinpeek_harness.tool_runs import (TOOL, PinpeekTestCase, run_pinpeek, tool_test_main,
                                       traced_run)

class MappedName(NamedTuple):
    arguments: list
    device: str  # the node below /dev the name reaches


class UnmappedName(NamedTuple):
    arguments: list
    com_name: bytes  # the port as the line names it
    maps: bool  # to a device path (one that is missing here), or to none


class NameMapping(PinpeekTestCase):
    def test_mapped_names_reach_their_device(self):
        # A pty has no modem lines, so reaching it shows as the status failure.
        cases = [
            MappedName(arguments=[], device="ttyS0"),
            MappedName(arguments=["2"], device="ttyS1"),
            MappedName(arguments=["99"], device="ttyS98"),
            MappedName(arguments=["100"], device="ttyUSB0"),
            MappedName(arguments=["199"], device="ttyUSB99"),
            MappedName(arguments=["200"], device="ttyACM0"),
            MappedName(arguments=["299"], device="ttyACM99"),
            MappedName(arguments=["300"], device="ttyAMA0"),
            MappedName(arguments=["399"], device="ttyAMA99"),
        ]
        for arguments, device in cases:
            with self.subTest(arguments=arguments):
                run = run_pinpeek(arguments, {device: self.port.path})
                self.assertEqual(run.status, 254)
                self.assertEqual(run.stdout, STATUS_READ_FAILED_LINE)
                self.assertEqual(run.stderr, b"")
                self.assertPortUntouched()

    def test_unmapped_or_missing_names_fail_to_open(self):
        # The pty sits at /dev/ttyS1 (COM2); none of these names reach it.
        # A name that maps to no device reaches no open at all: none of a
        # path left unset, nor of the name itself (relative to the working
        # folder, where a file of that name would be opened).
        cases = [
            UnmappedName(arguments=["3"], com_name=b"COM3:", maps=True),
            UnmappedName(arguments=["3", "/n"], com_name=b"COM3:", maps=True),
            UnmappedName(arguments=["-N", "101"], com_name=b"COM101:", maps=True),
            UnmappedName(arguments=["400"], com_name=b"COM400:", maps=False),
            UnmappedName(arguments=["2x"], com_name=b"COM2x:", maps=False),
            UnmappedName(arguments=["2 "], com_name=b"COM2 :", maps=False),
            UnmappedName(arguments=["4 a"], com_name=b"COM4 a:", maps=False),
            UnmappedName(arguments=["1/../ttyS1"], com_name=b"COM1/../ttyS1:", maps=False),
            UnmappedName(arguments=["0", "3"], com_name=b"COM3:", maps=True),
        ]
        for arguments, com_name, maps in cases:
            with self.subTest(arguments=arguments):
                run, trace = traced_run(arguments, {"ttyS1": self.port.path})
                self.assertEqual(run.status, 255)
                self.assertEqual(run.stdout, open_failed_line(com_name))
                self.assertEqual(run.stderr, b"")
                opens = system_calls.program_opens(trace, os.path.realpath(TOOL.binary))
                self.assertEqual(bool(opens), maps, opens)
                self.assertPortUntouched()

    def test_quiet_switch_keeps_the_status_failure_line(self):
        for arguments in (["/n", "2"], ["2", "-n"]):
            with self.subTest(arguments=arguments):
                run = run_pinpeek(arguments, {"ttyS1": self.port.path})
                self.assertEqual(run.status, 254)
                self.assertEqual(run.stdout, STATUS_READ_FAILED_LINE)


class FailureTable(PinpeekTestCase):
    """Each way the Linux run can fail, and the status and line it gives."""

    def test_no_such_device(self):
        run = run_pinpeek(["2"], {"ttyS0": self.port.path})
        self.assertEqual((run.status, run.stdout), (255, open_failed_line(b"COM2:")))

    def test_not_a_terminal(self):
        # A pty has no modem lines (ENOTTY); nor has an ordinary file.
        with tempfile.NamedTemporaryFile() as ordinary:
            for source in (self.port.path, ordinary.name):
                with self.subTest(source=source):
                    run = run_pinpeek(["2"], {"ttyS1": source})
                    self.assertEqual((run.status, run.stdout), (254, STATUS_READ_FAILED_LINE))


class HostileInput(PinpeekTestCase):
    """Whatever the command line holds, the tool ends normally with the
    status its rules give, and writes nothing to standard error."""

    def check(self, arguments, devices, status, stdout):
        run = run_pinpeek(arguments, devices)
        self.assertEqual(run.status, status)
        self.assertEqual(run.stdout, stdout)
        self.assertEqual(run.stderr, b"")

    def test_empty_argument_is_passed_over(self):
        self.check([b""], {"ttyS0": self.port.path}, 254, STATUS_READ_FAILED_LINE)
        self.check([b"", b"2", b""], {"ttyS1": self.port.path}, 254, STATUS_READ_FAILED_LINE)

    def test_hundred_thousand_arguments(self):
        arguments = [b"x", b"/x", b"0", b"-", b"3x"] * 20000
        self.assertEqual(len(arguments), 100000)
        self.check(arguments, {"ttyS1": self.port.path}, 255, open_failed_line(b"COM3x:"))
        self.check(arguments[:-1] + [b"2"], {"ttyS1": self.port.path}, 254,
                   STATUS_READ_FAILED_LINE)

    def test_longest_argument_is_echoed_whole(self):
        # One argument may hold MAX_ARG_STRLEN (32 pages) less its
        # terminating NUL: 128 KiB on 4 KiB pages, more on larger ones.
        argument = b"7" * (32 * os.sysconf("SC_PAGE_SIZE") - 1)
        self.check([argument], {"ttyS1": self.port.path}, 255,
                   open_failed_line(b"COM" + argument + b":"))

    def test_every_byte_value(self):
        every_byte = bytes(range(1, 256))
        self.check([b"3" + every_byte], {"ttyS2": self.port.path}, 255,
                   open_failed_line(b"COM3" + every_byte + b":"))
        # Each byte as an argument of its own: the last digit, 9, picks the port.
        self.check([bytes([b]) for b in every_byte], {"ttyS8": self.port.path}, 254,
                   STATUS_READ_FAILED_LINE)
        switches = [b"/" + bytes([b]) for b in every_byte] + [b"-" + bytes([b]) for b in every_byte]
        self.check(switches, {"ttyS0": self.port.path}, 254, STATUS_READ_FAILED_LINE)


if __name__ == "__main__":
    tool_test_main(__doc__)
