# SPDX-License-Identifier: MIT
"""The demo's choreography: what `lab.py demo` (and `scripts/demo`) shows,
step by step, each step one boot of a demo mode whose verdicts (each a run
as the rig shows it) and `# demo: ` notes are shown as they come."""

import os
import subprocess
from typing import NamedTuple

import guest
import tap
from failures import Failed, show_failure
from guest import Missing
from guest_catalogue import GUESTS, MODES
from mode_boot import boot, prepare, print_kernel_package
from pinpeek_harness import skip_part, wine


class DemoStep(NamedTuple):
    mode: str     # a demo mode of MODES
    name: str
    opening: str  # said before the guest boots
    booted: str   # said when it is up


# The rig's notes that are the demo's words, not the kernel's.
DEMO_NOTE = "# demo: "

# What `lab.py demo` shows, in order.
DEMO_STEPS = [
    DemoStep("uart-demo", "the 8250 demo",
             "Booting a Linux guest under QEMU with an emulated 16550 UART on COM2 ...",
             "Guest is up. The rig drives RTS, which loopback ties to CTS:"),
    DemoStep("usb-demo", "the USB demo",
             "Booting it again, with a USB serial adapter (an FT232R the guest makes itself) ...",
             "Guest is up."),
    DemoStep("wine-demo", "the Wine demo",
             "Booting it again, for pinpeek.exe under Wine on the same kind of UART ...",
             "Guest is up."),
]


def run_demo_step(arguments, step):
    """One step of the demo; raises Missing when it cannot run, Failed when
    it ran and did not show what it should."""
    mode = step.mode
    if GUESTS[MODES[mode].guest].host_root:
        if not arguments.pinpeek_exe:
            raise Missing("no --pinpeek-exe given")
        if not os.path.isfile(arguments.pinpeek_exe):
            raise Missing("%s was not built (configure's summary says why)" % arguments.pinpeek_exe)
        missing = wine.missing()
        if missing:
            raise Missing(missing + " (wine, wine32:i386)")
    guest.check_tools(arguments.arch)
    print(step.opening, flush=True)
    kernel, image = prepare(arguments, mode)
    if not arguments.kernel_shown:
        print_kernel_package(arguments)
        arguments.kernel_shown = True

    def show(line):
        line = line.strip()
        if line == tap.VERSION:
            print(step.booted, flush=True)
        elif line.startswith(DEMO_NOTE):
            print("  " + line[len(DEMO_NOTE):], flush=True)
        for point in tap.points([line]):
            print("  %s%s" % (point.name, "" if point.ok else "  NOT AS EXPECTED"), flush=True)
    console = boot(arguments, mode, kernel, image, follow=show)
    problems = tap.problems(tap.tap_lines(console))
    if problems:
        # The runs are shown already.
        raise Failed("%s FAILED:" % step.name, problems + [
            line for line in tap.tap_lines(console) if line.startswith("# ") and not line.startswith(DEMO_NOTE)][-12:])


def run_demo_mode(arguments, mode):
    """One demo mode alone, as `lab.py MODE` runs it."""
    run_demo_step(arguments, next(step for step in DEMO_STEPS if step.mode == mode))
    return 0


def run_demo(arguments):
    """Every step of the demo that can run here; a step that cannot is
    skipped with one line saying why."""
    failed = skipped = 0
    status = 0
    for step in DEMO_STEPS:
        try:
            run_demo_step(arguments, step)
        except Missing as missing:
            skipped += 1
            status |= skip_part("demo: %s: %s" % (step.name, missing))
        except Failed as failure:
            failed += 1
            show_failure(failure, "demo: ")
        except (OSError, subprocess.SubprocessError) as error:
            failed += 1
            print("demo: %s FAILED: %s" % (step.name, error), flush=True)
    print("demo: %d of %d steps shown%s%s" % (
        len(DEMO_STEPS) - failed - skipped, len(DEMO_STEPS),
        ", %d skipped" % skipped if skipped else "", ", %d FAILED" % failed if failed else ""))
    # The project's own run must show every step; elsewhere a skip is fine.
    return 1 if failed else status
