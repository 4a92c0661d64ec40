#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""The virtual UART lab: boots Linux under QEMU and runs pinpeek against the
kernel's own serial drivers: the 8250 driver's emulated 16550 UARTs, and the
USB-serial drivers with adapters the guest makes itself.

The guest's console is written to a file; the port under test is a UART the
rig program drives in loopback mode (ttyS1, COM2), or a USB adapter. Nothing
here opens a serial port of the host.

  lab.py uart-test --pinpeek BIN --rig BIN --work DIR   the 8250 cases (exit 0 when all pass)
  lab.py usb-test --pinpeek BIN --rig BIN --work DIR    the cases on USB adapters
  lab.py usb-figures --pinpeek BIN --rig BIN --work DIR run times on each USB adapter (notes)
  lab.py wine-test --pinpeek-exe EXE --rig BIN --wine-prefix DIR --work DIR
                                                        pinpeek.exe under Wine in the guest
  lab.py demo --pinpeek BIN --rig BIN --work DIR [--pinpeek-exe EXE --wine-prefix DIR]
                                                        show pinpeek following the lines
  lab.py uart-contention|usb-faults --pinpeek BIN --rig BIN --work DIR
                                                        many callers at once; a few unplug instants
  lab.py soak --pinpeek BIN --rig BIN --work DIR --benchmarks FILE
                                                        every unplug instant and both contention runs;
                                                        writes their parts of FILE (BENCHMARKS.md)
  lab.py fetch --work DIR                               fetch the kernel only
  lab.py list-kernels                                   the kernels booted: KERNEL ARCH MODE... a line
  lab.py check-init                                     shellcheck the guest's /init
  lab.py check-modes --rig BIN                          the catalogue's modes are the rig's
  lab.py check-adapter-files --rig BIN                  the files naming every adapter are lab/README.md's list
  lab.py check-kernel-documents                         the kernels the documents name are the catalogue's

The kernel is Debian's (linux-image-amd64 on x86, linux-image-arm64 and
linux-image-armmp for --arch arm64 and armhf), of the release --kernel
names (the catalogue's KERNELS), downloaded once into the kernel folder
(only its image and the guests' modules are kept). The 8250
and USB modes run on every architecture, with the rig and pinpeek built for
it; Wine's on amd64. Requires qemu-system-x86 and busybox-static
(qemu-system-arm for --arch arm64/armhf).
"""

import sys

sys.dont_write_bytecode = True  # no __pycache__ in the checkout

import argparse  # noqa: E402
import os  # noqa: E402
import subprocess  # noqa: E402

# The lab's pieces, each a file beside this one: the catalogue of guests and
# modes (guest_catalogue.py), the USB module list (usb_module_list.py), one
# boot of a mode (mode_boot.py), a test mode's verdicts (case_verdicts.py),
# the rig's TAP as read (tap.py), the demo (demo.py), the soak and its
# figures (soak.py, fault_figures.py) and the self-checks (self_checks.py).
import guest  # noqa: E402
from case_verdicts import run_cases  # noqa: E402
from demo import run_demo, run_demo_mode  # noqa: E402
from failures import Failed, show_failure  # noqa: E402
from guest import Missing  # noqa: E402
from guest_catalogue import DEFAULT_KERNEL, GUESTS, KERNELS, MODES  # noqa: E402
from mode_boot import fetch_kernel, print_kernel_package  # noqa: E402
from pinpeek_harness import missing_status  # noqa: E402
from mode_boot import LAB_DIR  # noqa: E402
from self_checks import check_adapter_files, check_init, check_kernel_documents, check_modes  # noqa: E402
from soak import run_soak  # noqa: E402

COMMANDS = ["demo", "soak", "fetch", "list-kernels", "check-init", "check-modes", "check-adapter-files",
            "check-kernel-documents"]


def needed_arguments(arguments):
    """The options `arguments.mode` cannot run without."""
    if arguments.mode in ("check-init", "list-kernels", "check-kernel-documents"):
        return []
    if arguments.mode in ("check-modes", "check-adapter-files"):
        return ["rig"]
    if arguments.mode == "fetch":
        return ["work"]
    if arguments.mode == "demo" and arguments.pinpeek_exe:
        return ["work", "pinpeek", "rig", "wine_prefix"]
    if arguments.mode == "demo":
        return ["work", "pinpeek", "rig"]
    if arguments.mode == "soak":
        return ["work", "pinpeek", "rig", "benchmarks"]
    if GUESTS[MODES[arguments.mode].guest].host_root:
        return ["work", "pinpeek_exe", "rig", "wine_prefix"]
    return ["work", "pinpeek", "rig"]


def list_kernels():
    """Each kernel and architecture the lab boots and the test modes booted
    there, a line each, the default kernel's "all": what lab/CMakeLists.txt
    makes tests of."""
    for name, kernel in KERNELS.items():
        for arch in kernel.architectures:
            modes = kernel.modes + (kernel.amd64_modes if arch == "amd64" else ())
            print(" ".join([name, arch] + (list(modes) or ["all"])))
    return 0


def run(arguments):
    if arguments.mode == "list-kernels":
        return list_kernels()
    if arguments.mode == "check-init":
        return check_init()
    if arguments.mode == "check-modes":
        return check_modes(arguments.rig)
    if arguments.mode == "check-adapter-files":
        return check_adapter_files(arguments.rig)
    if arguments.mode == "check-kernel-documents":
        return check_kernel_documents(os.path.dirname(LAB_DIR))
    if arguments.mode == "fetch":
        kernel = fetch_kernel(arguments)[0]
        print("lab: kernel ready: %s" % kernel)
        print_kernel_package(arguments)
        return 0
    if arguments.mode == "demo":
        return run_demo(arguments)
    if arguments.mode == "soak":
        return run_soak(arguments)
    if MODES[arguments.mode].demo:
        return run_demo_mode(arguments, arguments.mode)
    return run_cases(arguments, arguments.mode)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("mode", choices=sorted(MODES) + COMMANDS)
    parser.add_argument("--pinpeek")
    parser.add_argument("--rig")
    parser.add_argument("--pinpeek-exe", help="pinpeek.exe, for wine-test (and the demo)")
    parser.add_argument("--wine-prefix", help="the Wine prefix to make and use on the host")
    parser.add_argument("--work")
    parser.add_argument("--benchmarks", help="for soak: BENCHMARKS.md, whose unplug and contention parts it writes")
    parser.add_argument("--kernel-dir", help="where the kernel is kept (default: --work)")
    parser.add_argument("--arch", choices=sorted(guest.ARCHITECTURES), default="amd64",
                        help="the guest's architecture (default amd64)")
    parser.add_argument("--kernel", choices=sorted(KERNELS), default=DEFAULT_KERNEL,
                        help="the guest's kernel, by its Linux release (default %s)" % DEFAULT_KERNEL)
    parser.add_argument("--boot-timeout", type=int,
                        help="stop the guest after this many seconds (default: the mode's own limit)")
    arguments = parser.parse_args()
    arguments.kernel_dir = arguments.kernel_dir or arguments.work
    arguments.kernel_shown = False
    lacking = ["--" + name.replace("_", "-") for name in needed_arguments(arguments)
               if not getattr(arguments, name)]
    if lacking:
        parser.error("%s needs %s" % (arguments.mode, " ".join(lacking)))
    try:
        return run(arguments)
    except Missing as missing:
        return missing_status(str(missing))
    except Failed as failure:
        show_failure(failure)
        return 1
    except (OSError, subprocess.SubprocessError) as error:
        print("lab: FAILED: %s" % error)
        return 1


if __name__ == "__main__":
    sys.exit(main())
