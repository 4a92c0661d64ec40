# SPDX-License-Identifier: MIT
"""The soak: faults at every instant and many callers at once, in full,
outside CI. It boots the 8250 guest's contention run and the USB guest's
whole unplug sweep (with its contention run), judges both, and writes the
figures they measured into BENCHMARKS.md's `unplug` and `contention` parts,
even when a verdict failed (the table then shows it), before it fails."""

import fault_figures
import tap
from case_verdicts import judge
from failures import Failed, show_failure
from mode_boot import boot, prepare, print_kernel_package

SOAK_MODES = ["uart-contention", "usb-faults-soak"]


def run_soak(arguments):
    print_kernel_package(arguments)
    lines, failed, kernel = [], [], "?"
    for mode in SOAK_MODES:
        kernel_image, image = prepare(arguments, mode)
        console = boot(arguments, mode, kernel_image, image)
        mode_lines = tap.tap_lines(console)
        for line in mode_lines:
            print(line)
            if line.startswith("# guest kernel "):
                kernel = line.split()[-1]
        lines += mode_lines
        try:
            judge(mode, console)
        except Failed as failure:
            show_failure(failure)
            failed.append(mode)
    written = fault_figures.write_figures(arguments.benchmarks, lines, kernel)
    print("lab: soak wrote the %s part(s) of %s" % (", ".join(written) or "no", arguments.benchmarks))
    if failed or len(written) != 2:
        print("lab: soak FAILED: %s" % (", ".join(failed) or "a part had no figures"))
        return 1
    return 0
