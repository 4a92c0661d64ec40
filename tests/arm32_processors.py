#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""The one 32-bit ARM program on each kind of core it is promised to run on
(doc/pinpeek.1, "32-bit ARM boards"): qemu-user's ARM1176 (ARMv6: Raspberry
Pi 1, Zero, Zero W), Cortex-A7 (Pi 2) and Cortex-A15 (ARMv7, as a Pi 3 to 5
on a 32-bit system runs it), each run in a private /dev, with its status and
its exact line; and the architecture its ELF attributes declare, which must
be no newer than ARMv6 and use no floating-point unit.

Usage: arm32_processors.py PATH_TO_PINPEEK QEMU_ARM [unittest options]
"""

import os
import shutil
import subprocess
import sys
import typing
import unittest

from pinpeek_harness import (STATUS_READ_FAILED_LINE, PseudoTerminal, enter_sandbox, exit_missing,
                             make_private_dev, open_failed_line, require, run_unittests,
                             take_argument, unshare_mounts)

PINPEEK = None
QEMU = None


class Core(typing.NamedTuple):
    qemu_cpu: str
    boards: str


class Case(typing.NamedTuple):
    arguments: list
    port_node: str  # where the test's pty lies in the private /dev, or None
    status: int
    line: bytes


CORES = [
    Core(qemu_cpu="arm1176", boards="Raspberry Pi 1, Zero, Zero W (ARMv6)"),
    Core(qemu_cpu="cortex-a7", boards="Raspberry Pi 2 (ARMv7)"),
    Core(qemu_cpu="cortex-a15", boards="ARMv7 and the 32-bit state of Pi 3 to 5"),
]
CASES = [
    # No /dev/ttyS2: the open fails.
    Case(arguments=["3"], port_node=None, status=255, line=open_failed_line(b"COM3:")),
    # A pty at /dev/ttyS1 opens, is locked, has no modem lines, and is closed
    # under the timer: the path with the most code in it.
    Case(arguments=["2"], port_node="ttyS1", status=254, line=STATUS_READ_FAILED_LINE),
]

# The architectures an ARMv6 core runs, as readelf names them (Tag_CPU_arch).
ARMV6_AND_OLDER = {"v4", "v4T", "v5T", "v5TE", "v5TEJ", "v6", "v6KZ", "v6K"}


def attributes(path):
    """readelf -A's file attributes: tag -> value."""
    shown = subprocess.run(["readelf", "-A", path], capture_output=True, text=True, check=True).stdout
    tags = {}
    for line in shown.splitlines():
        tag, _, value = line.strip().partition(": ")
        if tag.startswith("Tag_"):
            tags[tag] = value
    return tags


class Cores(unittest.TestCase):
    def run_on(self, core, case):
        port = PseudoTerminal()
        self.addCleanup(port.close)
        nodes = {case.port_node: port.path} if case.port_node else {}

        def private_dev():
            unshare_mounts()
            make_private_dev(nodes)

        run = subprocess.run([QEMU, "-cpu", core.qemu_cpu, PINPEEK] + case.arguments,
                             stdin=subprocess.DEVNULL, capture_output=True, preexec_fn=private_dev,
                             timeout=60)
        return run, port

    def test_each_core_gives_the_status_and_its_line(self):
        for core in CORES:
            for case in CASES:
                with self.subTest(cpu=core.qemu_cpu, boards=core.boards, arguments=case.arguments):
                    run, port = self.run_on(core, case)
                    # A core that lacks an instruction of the program kills it
                    # with SIGILL: status -4 here.
                    self.assertEqual(run.returncode, case.status, run.stderr)
                    self.assertEqual(run.stdout, case.line)
                    self.assertEqual(run.stderr, b"")
                    self.assertEqual(port.bytes_sent_to_port(), b"")


class Attributes(unittest.TestCase):
    def test_no_architecture_above_armv6_and_no_floating_point_unit(self):
        require(shutil.which("readelf"), "no readelf (apt-get install binutils)")
        tags = attributes(PINPEEK)
        self.assertIn(tags.get("Tag_CPU_arch"), ARMV6_AND_OLDER, tags)
        # Soft float: no VFP or NEON instructions, and no floating-point
        # arguments in VFP registers (what armhf's calling convention does).
        for tag in ("Tag_FP_arch", "Tag_Advanced_SIMD_arch", "Tag_ABI_VFP_args", "Tag_MPextension_use"):
            self.assertNotIn(tag, tags)
        # Tag_THUMB_ISA_use may say Thumb-2: musl's atomics.s declares
        # armv6t2 and armv7-a for its ldrex and dmb routines, which are ARM
        # code that musl picks at run time by the core's features; the runs
        # on the ARM1176 above are what shows that none of it is wrong there.


def main():
    global PINPEEK, QEMU
    PINPEEK = os.path.abspath(take_argument(__doc__))
    QEMU = take_argument(__doc__)
    if shutil.which(QEMU) is None:
        exit_missing("%s is not installed (qemu-user-static)" % QEMU)
    enter_sandbox()
    sys.exit(run_unittests(sys.argv))


if __name__ == "__main__":
    main()
