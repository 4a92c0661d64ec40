# SPDX-License-Identifier: MIT
"""A test mode's run: one boot, and its verdicts read from the guest's LAB
lines. The run passes when every verdict the rig announced (LAB CASES)
came, all of them LAB PASS, and the rig gave its LAB RESULT."""

import time

from failures import Failed
from line_kinds import LAB_CASES, LAB_ERROR, LAB_FAIL, LAB_PASS, LAB_RESULT
from mode_boot import boot, prepare, print_kernel_package


def lab_lines(console):
    """The LAB lines of a guest's console, stripped."""
    return [line.strip() for line in console.splitlines() if line.strip().startswith("LAB ")]


def judge(mode, console):
    """Raises Failed unless the console holds every announced verdict and
    each passed; returns the LAB lines."""
    lines = lab_lines(console)
    cases = [line for line in lines if line.startswith(LAB_CASES + " ")]
    passes = [line for line in lines if line.startswith(LAB_PASS + " ")]
    failures = [line for line in lines if line.startswith((LAB_FAIL + " ", LAB_ERROR + " "))]
    results = [line for line in lines if line.startswith(LAB_RESULT + " ")]
    expected = sum(int(line.split()[2]) for line in cases) if cases else -1
    if failures or not results or len(passes) != expected or expected <= 0:
        raise Failed("%s FAILED; the last lines of the guest's console:" % mode, console.splitlines()[-30:])
    return lines, len(passes)


def boot_and_judge(arguments, mode):
    """Boots `mode` once, prints its LAB lines, and judges them; returns the
    LAB lines."""
    kernel, image = prepare(arguments, mode)
    print_kernel_package(arguments)
    started = time.monotonic()
    console = boot(arguments, mode, kernel, image)
    wall = time.monotonic() - started
    for line in lab_lines(console):
        print(line)
    print("lab: %s guest wall time %.1f s" % (arguments.arch, wall))
    lines, passed = judge(mode, console)
    print("%d passed, 0 failed" % passed)
    return lines


def run_cases(arguments, mode):
    boot_and_judge(arguments, mode)
    return 0
