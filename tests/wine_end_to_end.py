#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""End-to-end tests of pinpeek.exe under Wine.

COM ports are pseudo-terminals of the test's own, mapped through Wine's
registry in a sandbox where no host serial port is in sight (see
pinpeek_harness/wine.py). A pty has no modem lines, so reaching a port shows as the
status failure (254), unless strace injects what Wine's TIOCMGET reads; an
unmapped port is the open failure (255).

Usage: wine_end_to_end.py PINPEEK_EXE PREFIX_DIR [unittest options]
"""

import os
import re
import shutil
import struct
import sys
import tempfile
import termios
import unittest

from pinpeek_harness import (STATUS_READ_FAILED_LINE, PseudoTerminal, cts_line, enter_sandbox,
                             exit_missing, open_failed_line, require, run_unittests)
from pinpeek_harness import wine

PINPEEK_EXE = None
PREFIX_DIR = None

UNMAPPED_PORT = 7

# A file name Wine's +file trace shows being opened, and its flags.
OPENED_NAME = re.compile(r'(?:CreateFileW|NtCreateFile)[^"]*L"((?:[^"\\]|\\.)*)"(.*)')
# A path component that names a COM device: "COM12", "COM3x:", "COM4 a:".
COM_COMPONENT = re.compile(r"(?i)^com\d")


def opened_com_devices(trace):
    """The lines of a +file trace that open a name with a COM device in it,
    trimmed. pinpeek.exe runs from a folder of the test's own, so the paths
    of the checkout, which may well hold "com", never show up here."""
    found = []
    for line in trace.splitlines():
        match = OPENED_NAME.search(line)
        if not match:
            continue
        components = match.group(1).replace("\\\\", "\\").split("\\")
        if any(COM_COMPONENT.match(part) for part in components):
            found.append((match.group(1), match.group(2).strip()[:200]))
    return found



class WindowsProgram(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # The program in a folder of the test's own: no path in a trace is
        # then the checkout's.
        cls.folder = tempfile.mkdtemp(prefix="pinpeek-wine-", dir="/tmp")
        cls.exe = os.path.join(cls.folder, "pinpeek.exe")
        shutil.copy(PINPEEK_EXE, cls.exe)
        cls.prefix = wine.WinePrefix(PREFIX_DIR)
        cls.com1 = PseudoTerminal()
        cls.com12 = PseudoTerminal()
        cls.links = cls.prefix.map_ports({1: cls.com1.path, 12: cls.com12.path})

    @classmethod
    def tearDownClass(cls):
        cls.prefix.kill_server()
        shutil.rmtree(cls.folder, ignore_errors=True)

    def probe(self, *arguments, debug=None, cwd=None):
        return self.prefix.run([self.exe] + list(arguments), debug=debug,
                               cwd=cwd or self.folder)

    def assertPortsUntouched(self):
        for port in (self.com1, self.com12):
            self.assertEqual(port.bytes_sent_to_port(), b"")
            self.assertTrue(port.settings_unchanged())

    def test_only_the_test_ports_are_mapped(self):
        self.assertEqual(self.links, {1: self.com1.path, 12: self.com12.path})

    def test_mapped_ports_are_reached(self):
        # COM12 opens only through the device namespace ("\\.\COM12").
        for arguments in ([], ["1"], ["12"], ["/n", "12"], ["12", "-N"]):
            with self.subTest(arguments=arguments):
                run = self.probe(*arguments)
                self.assertEqual(run.returncode, 254)
                self.assertEqual(run.stdout, STATUS_READ_FAILED_LINE)
                self.assertEqual(run.stderr, b"")
        self.assertPortsUntouched()

    def test_the_modem_status_read_makes_the_status_and_the_line(self):
        # Wine answers GetCommModemStatus with a TIOCMGET on the port's pty,
        # which has no modem lines: what that call gives is injected with
        # strace, on the pty only (-P), so that the status and the line are
        # the Win32 layer's reading of it.
        strace = shutil.which("strace")
        require(strace, "strace is not installed")
        all_but_cts = termios.TIOCM_DSR | termios.TIOCM_RNG | termios.TIOCM_CAR
        # (lines TIOCMGET gives, arguments, status, output)
        cases = [
            (termios.TIOCM_CTS, ["12"], 1, cts_line(b"COM12:", True)),
            (termios.TIOCM_CTS | all_but_cts, ["12"], 1, cts_line(b"COM12:", True)),
            (all_but_cts, ["12"], 0, cts_line(b"COM12:", False)),
            (0, ["12"], 0, cts_line(b"COM12:", False)),
            (termios.TIOCM_CTS, ["/n", "12"], 1, b""),
        ]
        for lines, arguments, status, output in cases:
            with self.subTest(lines=lines, arguments=arguments):
                lines_data = struct.pack("<i", lines).hex()
                with tempfile.NamedTemporaryFile(prefix="pinpeek-wine-strace-") as log:
                    run = self.prefix.run([self.exe] + arguments, cwd=self.folder, wrapper=[
                        strace, "-f", "--seccomp-bpf", "-e", "trace=ioctl", "-qq", "-o", log.name, "-P", self.com12.path,
                        "-e", "inject=ioctl:retval=0:poke_exit=@arg3=" + lines_data])
                    trace = log.read().decode(errors="replace")
                self.assertEqual((run.returncode, run.stdout), (status, output), trace)
                self.assertIn("TIOCMGET", trace)
        self.assertPortsUntouched()

    def test_unmapped_and_malformed_names_fail_to_open(self):
        self.assertNotIn(UNMAPPED_PORT, self.links)
        cases = [
            ([str(UNMAPPED_PORT)], b"COM7:"),
            ([str(UNMAPPED_PORT), "/n"], b"COM7:"),
            (["3x"], b"COM3x:"),
            (["1x"], b"COM1x:"),
            (["4 a"], b"COM4 a:"),
            (["5.txt"], b"COM5.txt:"),
            (["12\\..\\12"], b"COM12\\..\\12:"),
        ]
        for arguments, com_name in cases:
            with self.subTest(arguments=arguments):
                run = self.probe(*arguments)
                self.assertEqual(run.returncode, 255)
                self.assertEqual(run.stdout, open_failed_line(com_name))
                self.assertEqual(run.stderr, b"")
        self.assertPortsUntouched()

    def test_open_asks_for_exclusive_read_write_access(self):
        run = self.probe("12", debug="+file")
        self.assertEqual(run.returncode, 254)
        trace = run.stderr.decode(errors="replace")
        create_file = [(name, flags) for line in trace.splitlines() if "CreateFileW L" in line
                       for name, flags in opened_com_devices(line)]
        self.assertEqual(len(create_file), 1, create_file)
        name, flags = create_file[0]
        self.assertEqual(name, "\\\\\\\\.\\\\COM12")
        self.assertEqual(re.sub(r"\s+", " ", flags),
                         "GENERIC_READ GENERIC_WRITE creation 3 attributes 0x0")

    def test_wildcards_are_not_expanded(self):
        # The arguments reach the rules as typed: "3*" must not become the
        # name of a file that happens to match.
        with tempfile.TemporaryDirectory() as folder:
            open(os.path.join(folder, "3abc"), "w").close()
            run = self.probe("3*", cwd=folder)
        self.assertEqual(run.returncode, 255)
        self.assertEqual(run.stdout, open_failed_line(b"COM3*:"))

    def test_names_that_are_no_port_reach_no_file(self):
        for name in ("3x", "4 a", "5.txt", "12\\..\\12"):
            with self.subTest(name=name):
                run = self.probe(name, debug="+file")
                self.assertEqual(run.returncode, 255)
                trace = run.stderr.decode(errors="replace")
                self.assertEqual(opened_com_devices(trace), [])


def main():
    global PINPEEK_EXE, PREFIX_DIR
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    missing = wine.missing()
    if missing:
        exit_missing(missing)
    PINPEEK_EXE = os.path.abspath(sys.argv.pop(1))
    PREFIX_DIR = os.path.abspath(sys.argv.pop(1))
    enter_sandbox()
    sys.exit(run_unittests(sys.argv))


if __name__ == "__main__":
    main()
