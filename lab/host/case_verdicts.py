# SPDX-License-Identifier: MIT
"""A test mode's run: one boot, and its verdicts read from the rig's TAP on
the guest's console (tap.py). The run passes when every verdict the rig
announced came and each was ok (a SKIP, with its reason, is ok)."""

import time

import tap
from failures import Failed
from mode_boot import boot, prepare, print_kernel_package


def judge(mode, console):
    """Raises Failed unless the console holds every announced verdict and
    each passed; returns the TAP lines and how many passed and skipped."""
    lines = tap.tap_lines(console)
    problems = tap.problems(lines)
    if problems:
        raise Failed("%s FAILED (%s); the last lines of the guest's console:" % (mode, "; ".join(problems[:3])),
                     console.splitlines()[-30:])
    given = tap.points(lines)
    return lines, len(given), sum(1 for point in given if point.skip is not None)


def boot_and_judge(arguments, mode):
    """Boots `mode` once, prints its TAP lines, and judges them; returns the
    TAP lines."""
    kernel, image = prepare(arguments, mode)
    print_kernel_package(arguments)
    started = time.monotonic()
    console = boot(arguments, mode, kernel, image)
    wall = time.monotonic() - started
    for line in tap.tap_lines(console):
        print(line)
    print("lab: %s guest wall time %.1f s" % (arguments.arch, wall))
    lines, passed, skipped = judge(mode, console)
    print("%d passed (%d skipped, each with its reason), 0 failed" % (passed, skipped))
    return lines


def run_cases(arguments, mode):
    boot_and_judge(arguments, mode)
    return 0
