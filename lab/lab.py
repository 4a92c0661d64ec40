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
  lab.py fetch --work DIR                               fetch the kernel only
  lab.py check-init                                     shellcheck the guest's /init
  lab.py check-modes --rig BIN                          this file's modes are the rig's
  lab.py check-line-kinds --rig BIN                     this file's and guest_init.sh's report lines are the rig's

The kernel is Debian's (linux-image-amd64 on x86, linux-image-arm64 and
linux-image-armmp for --arch arm64 and armhf), downloaded once into the
kernel folder (only its image and the guests' modules are kept). The 8250
and USB modes run on every architecture, with the rig and pinpeek built for
it; Wine's on amd64. Requires qemu-system-x86 and busybox-static
(qemu-system-arm for --arch arm64/armhf).
"""

import sys

sys.dont_write_bytecode = True  # no __pycache__ in the checkout

import argparse  # noqa: E402
import os  # noqa: E402
import re  # noqa: E402
import shutil  # noqa: E402
import subprocess  # noqa: E402
import time  # noqa: E402
from typing import NamedTuple  # noqa: E402

LAB_DIR = os.path.dirname(os.path.abspath(__file__))

import guest  # noqa: E402
import initramfs  # noqa: E402
import kernel_package  # noqa: E402
from guest import Missing  # noqa: E402
from pinpeek_harness import missing_status, skip_part, wine  # noqa: E402
GUEST_INIT = os.path.join(LAB_DIR, "guest_init.sh")
USB_MODULE_LIST = os.path.join(LAB_DIR, "usb_modules.txt")


# The kinds of line that cross the guest boundary on its console; their one
# home is lab/lab_report.h, and `check-line-kinds` holds these and the lines
# guest_init.sh prints against the rig's table.
LAB_BOOTED = "LAB BOOTED"
LAB_CASES = "LAB CASES"
LAB_PASS = "LAB PASS"
LAB_FAIL = "LAB FAIL"
LAB_NOTE = "LAB NOTE"
LAB_ERROR = "LAB ERROR"
LAB_RESULT = "LAB RESULT"
LAB_EXIT = "LAB EXIT"
DEMO = "DEMO"
LINE_KINDS = [LAB_BOOTED, LAB_CASES, LAB_PASS, LAB_FAIL, LAB_NOTE, LAB_ERROR, LAB_RESULT, LAB_EXIT, DEMO]


class Failed(Exception):
    """A step of the lab ran and failed; `lines` show why."""

    def __init__(self, message, lines=()):
        super().__init__(message)
        self.lines = list(lines)


def usb_module_lines(module_list=USB_MODULE_LIST):
    """The lines of lab/usb_modules.txt, each (stage, module, parameters)."""
    with open(module_list) as f:
        lines = [line.split(None, 2) for line in f if line.strip() and not line.startswith("#")]
    return [(words[0], words[1], words[2].strip() if len(words) > 2 else "") for words in lines]


def usb_modules():
    """The USB guest's modules, in the order of lab/usb_modules.txt."""
    return [name for _, name, _ in usb_module_lines()]


def guest_usb_module_list(module_dir, module_list=USB_MODULE_LIST):
    """lab/usb_modules.txt as the guest of the kernel whose modules
    `module_dir` keeps loads it: each module after the ones it depends on
    (read from the module files, as the packages carry no modules.dep), at
    the stage of the first that needs it, and one built into this kernel
    left out. Returns the list's text and the modules, in load order."""
    builtin = kernel_package.builtin_modules(module_dir)
    lines = usb_module_lines(module_list)
    listed = {name: (stage, parameters) for stage, name, parameters in lines}
    order = []

    def add(name, stage, needed_by):
        if name in order or name in builtin:
            return
        if name in needed_by:
            raise Failed("the modules %s depend on each other" % " ".join(needed_by))
        for dependency in kernel_package.module_depends(os.path.join(module_dir, name + ".ko")):
            add(dependency, stage, needed_by + [name])
        order.append(name)
        listed[name] = (stage, listed.get(name, (stage, ""))[1])

    for stage, name, _ in lines:
        add(name, stage, [])
    text = "".join(" ".join(word for word in (listed[name][0], name, listed[name][1]) if word) + "\n"
                   for name in order)
    return text.encode(), order


class Guest(NamedTuple):
    """What one kind of guest boots with."""
    memory: str          # None: the architecture's own
    devices: list        # QEMU devices beyond the UARTs
    native_pinpeek: bool  # /bin/pinpeek, the Linux tool
    boot_modules: list   # modules the guest's /init loads, in order
    usb_modules: bool    # the modules of lab/usb_modules.txt, and the list, for the rig
    host_root: bool      # the host's root file system over 9p, with Wine and pinpeek.exe


# The guest's 8250 UARTs alone.
UART_GUEST = Guest(memory=None, devices=[], native_pinpeek=True, boot_modules=[], usb_modules=False,
                   host_root=False)
# An xHCI controller with QEMU's own FTDI device on it (a null back end has
# no modem lines: CTS reads asserted; always-plugged, or QEMU never attaches
# it), and the USB modules, with which the rig makes its own adapters.
USB_GUEST = Guest(memory="512M",
                  devices=["-device", "qemu-xhci,id=xhci", "-chardev", "null,id=ftdi",
                           "-device", "usb-serial,bus=xhci.0,chardev=ftdi,always-plugged=on"],
                  native_pinpeek=True, boot_modules=[], usb_modules=True, host_root=False)
# Two CPUs and room for Wine, and the host's root file system, shared
# read-only, which 9p and overlay (loaded in this order) make the rig's root.
WINE_GUEST = Guest(memory="2G",
                   devices=["-smp", "2",
                            "-fsdev", "local,id=hostroot,path=/,security_model=none,readonly=on,multidevs=remap",
                            "-device", "virtio-9p-pci,fsdev=hostroot,mount_tag=hostroot"],
                   native_pinpeek=False,
                   boot_modules=["netfs", "fscache", "9pnet", "virtio_ring", "virtio", "virtio_pci_modern_dev",
                                 "virtio_pci_legacy_dev", "virtio_pci", "9pnet_virtio", "9p", "overlay"],
                   usb_modules=False, host_root=True)
GUESTS = {"uart": UART_GUEST, "usb": USB_GUEST, "wine": WINE_GUEST}


class Mode(NamedTuple):
    guest: str    # a key of GUESTS
    demo: bool    # shows DEMO lines, instead of giving LAB verdicts


# Every mode of the lab. Its name is also the rig's mode in the guest
# (lab.mode= on the kernel command line): `check-modes` compares these names
# with the rig's own table (lab/rig_main.cc).
MODES = {
    "uart-test": Mode(guest="uart", demo=False),
    "usb-test": Mode(guest="usb", demo=False),
    "usb-figures": Mode(guest="usb", demo=False),
    "wine-test": Mode(guest="wine", demo=False),
    "uart-demo": Mode(guest="uart", demo=True),
    "usb-demo": Mode(guest="usb", demo=True),
    "wine-demo": Mode(guest="wine", demo=True),
}


class DemoStep(NamedTuple):
    mode: str     # a demo mode of MODES
    name: str
    opening: str  # said before the guest boots
    booted: str   # said when it is up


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


def runs_on(kind, arch):
    """Whether the guest `kind` boots on `arch`: Wine's, with the host's x86
    root file system, on amd64 only."""
    return arch == "amd64" or not kind.host_root


def lab_modules(arch):
    """Every module any guest of `arch` loads; fetched with the kernel."""
    names = []
    for kind in GUESTS.values():
        if runs_on(kind, arch):
            names += kind.boot_modules + (usb_modules() if kind.usb_modules else [])
    return list(dict.fromkeys(names))


def make_wine_prefix(prefix):
    """Makes (once) and maps the Wine prefix the guest runs pinpeek.exe in,
    on the host, in the Wine tests' sandbox: COM2 and COM12 are the guest's
    ttyS1. Returns its owner's uid and gid."""
    missing = wine.missing()
    if missing:
        raise Missing(missing)
    os.makedirs(os.path.dirname(prefix), exist_ok=True)  # Wine makes the prefix, not its parent
    print("lab: mapping COM2 and COM12 to the guest's ttyS1 in %s" % prefix, flush=True)
    try:
        wine.make_prefix(prefix, {2: "/dev/ttyS1", 12: "/dev/ttyS1"})
    except RuntimeError as error:
        raise Failed(str(error))
    owner = os.stat(prefix)
    return owner.st_uid, owner.st_gid


def prepare(arguments, mode):
    """Fetches the kernel and writes the mode's initramfs; returns both."""
    kind = GUESTS[MODES[mode].guest]
    if not runs_on(kind, arguments.arch):
        raise Failed("%s runs on the amd64 guest only" % mode)
    guest.check_tools(arguments.arch)
    os.makedirs(arguments.work, exist_ok=True)
    os.makedirs(arguments.kernel_dir, exist_ok=True)
    kernel, busybox = kernel_package.fetch(arguments.kernel_dir, arguments.arch, lab_modules(arguments.arch))
    with open(GUEST_INIT, "rb") as f:
        init = f.read()
    programs = [("bin/busybox", busybox), ("bin/rig", arguments.rig)]
    lab_files = []
    modules = list(kind.boot_modules)
    if kind.native_pinpeek:
        programs.append(("bin/pinpeek", arguments.pinpeek))
    if kind.boot_modules:
        lab_files.append(("boot_modules", "".join(name + "\n" for name in kind.boot_modules).encode()))
    if kind.usb_modules:
        module_list, in_order = guest_usb_module_list(os.path.join(arguments.kernel_dir, "modules"))
        modules += in_order
        lab_files.append(("usb_modules", module_list))
    if kind.host_root:
        prefix = os.path.abspath(arguments.wine_prefix)
        uid, gid = make_wine_prefix(prefix)
        with open(arguments.pinpeek_exe, "rb") as f:
            lab_files.append(("pinpeek.exe", f.read()))
        lab_files += [("host_root", b""), ("wineprefix", os.fsencode(prefix) + b"\n"),
                      ("wineuser", b"%d %d\n" % (uid, gid))]
    programs += [("lib/modules/%s.ko" % name, os.path.join(arguments.kernel_dir, "modules", name + ".ko"))
                 for name in modules]
    image = os.path.join(arguments.work, "initramfs-%s.cpio.gz" % MODES[mode].guest)
    initramfs.build(image, init, programs, lab_files)
    return kernel, image


def boot(arguments, mode, kernel, image, follow=None):
    kind = GUESTS[MODES[mode].guest]
    return guest.boot(mode, kernel, image, os.path.join(arguments.work, "console-%s.log" % mode),
                      kind.memory, kind.devices, arguments.arch, follow)


def print_kernel_package(arguments):
    print("lab: the guest's kernel comes from Debian's %s"
          % kernel_package.package_version(arguments.kernel_dir), flush=True)


def run_cases(arguments, mode):
    kernel, image = prepare(arguments, mode)
    print_kernel_package(arguments)
    started = time.monotonic()
    console = boot(arguments, mode, kernel, image)
    wall = time.monotonic() - started
    lab_lines = [line.strip() for line in console.splitlines() if line.strip().startswith("LAB ")]
    for line in lab_lines:
        print(line)
    print("lab: %s guest wall time %.1f s" % (arguments.arch, wall))
    cases = [line for line in lab_lines if line.startswith(LAB_CASES + " ")]
    passes = [line for line in lab_lines if line.startswith(LAB_PASS + " ")]
    failures = [line for line in lab_lines if line.startswith((LAB_FAIL + " ", LAB_ERROR + " "))]
    results = [line for line in lab_lines if line.startswith(LAB_RESULT + " ")]
    expected = int(cases[0].split()[2]) if cases else -1
    if failures or not results or len(passes) != expected or expected <= 0:
        raise Failed("%s FAILED; the last lines of the guest's console:" % mode, console.splitlines()[-30:])
    print("%d passed, 0 failed" % len(passes))
    return 0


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
    shown = []

    def show(line):
        line = line.strip()
        if line.startswith(DEMO + " "):
            shown.append(line)
            print("  " + line[len(DEMO) + 1:], flush=True)
        elif line == LAB_BOOTED:
            print(step.booted, flush=True)
    console = boot(arguments, mode, kernel, image, follow=show)
    lines = [line.rstrip() for line in console.splitlines()]
    if LAB_EXIT + " 0" not in (line.strip() for line in lines) or not shown or any(
            line.strip().startswith(LAB_ERROR) for line in lines):
        # The DEMO lines are shown already.
        raise Failed("%s FAILED; the last lines of the guest's console:" % step.name,
                     [line for line in lines if not line.startswith(DEMO + " ")][-12:])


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


def check_init():
    """shellcheck on the guest's /init."""
    if shutil.which("shellcheck") is None:
        raise Missing("shellcheck is not installed (shellcheck)")
    result = subprocess.run(["shellcheck", GUEST_INIT], capture_output=True, text=True)
    if result.returncode != 0:
        raise Failed("shellcheck found problems in %s:" % GUEST_INIT, result.stdout.splitlines())
    print("lab: shellcheck passes %s" % GUEST_INIT)
    return 0


def check_modes(rig):
    """The rig's modes (`rig --list-modes`, which touches nothing) are MODES."""
    result = subprocess.run([rig, "--list-modes"], capture_output=True, text=True, timeout=30)
    if result.returncode != 0:
        raise Failed("%s --list-modes ended %d" % (rig, result.returncode),
                     (result.stdout + result.stderr).splitlines())
    rig_modes = result.stdout.split()
    only_rig = sorted(set(rig_modes) - set(MODES))
    only_lab = sorted(set(MODES) - set(rig_modes))
    if only_rig or only_lab or len(rig_modes) != len(set(rig_modes)):
        raise Failed("the rig's modes (lab/rig_main.cc) and lab.py's MODES differ:",
                     ["only the rig's: %s" % " ".join(only_rig or ["-"]),
                      "only lab.py's: %s" % " ".join(only_lab or ["-"]),
                      "the rig's, as listed: %s" % " ".join(rig_modes)])
    print("lab: the rig and lab.py name the same %d modes: %s" % (len(MODES), " ".join(sorted(MODES))))
    return 0


def check_line_kinds(rig):
    """The rig's kinds of line (`rig --list-line-kinds`, which touches
    nothing: lab_report.h's table) are LINE_KINDS, and guest_init.sh prints
    each kind the table gives it and no other."""
    result = subprocess.run([rig, "--list-line-kinds"], capture_output=True, text=True, timeout=30)
    if result.returncode != 0:
        raise Failed("%s --list-line-kinds ended %d" % (rig, result.returncode),
                     (result.stdout + result.stderr).splitlines())
    rig_kinds = dict(line.split("\t") for line in result.stdout.splitlines())
    init_kinds = [kind for kind, printed_by in rig_kinds.items() if "guest_init.sh" in printed_by.split()]
    with open(GUEST_INIT) as f:
        init_prints = set(re.findall(r'echo "(DEMO|LAB [A-Z]+)\b', f.read()))
    problems = []
    if sorted(rig_kinds) != sorted(LINE_KINDS):
        problems.append("the rig's (lab/lab_report.h): %s; lab.py's: %s"
                        % (", ".join(sorted(rig_kinds)), ", ".join(sorted(LINE_KINDS))))
    if init_prints != set(init_kinds):
        problems.append("guest_init.sh prints %s; lab/lab_report.h gives it %s"
                        % (", ".join(sorted(init_prints)), ", ".join(sorted(init_kinds))))
    if problems:
        raise Failed("the kinds of line that cross the guest boundary differ:", problems)
    print("lab: the rig, lab.py and guest_init.sh name the same %d kinds of line" % len(LINE_KINDS))
    return 0


def show_failure(failure, prefix="lab: "):
    print(prefix + str(failure))
    for line in failure.lines:
        print("  " + line)
    sys.stdout.flush()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("mode", choices=sorted(MODES) + ["demo", "fetch", "check-init", "check-modes",
                                                         "check-line-kinds"])
    parser.add_argument("--pinpeek")
    parser.add_argument("--rig")
    parser.add_argument("--pinpeek-exe", help="pinpeek.exe, for wine-test (and the demo)")
    parser.add_argument("--wine-prefix", help="the Wine prefix to make and use on the host")
    parser.add_argument("--work")
    parser.add_argument("--kernel-dir", help="where the kernel is kept (default: --work)")
    parser.add_argument("--arch", choices=sorted(guest.ARCHITECTURES), default="amd64",
                        help="the guest's architecture (default amd64)")
    arguments = parser.parse_args()
    arguments.kernel_dir = arguments.kernel_dir or arguments.work
    arguments.kernel_shown = False
    if arguments.mode == "check-init":
        needed = []
    elif arguments.mode in ("check-modes", "check-line-kinds"):
        needed = ["rig"]
    elif arguments.mode == "fetch":
        needed = ["work"]
    elif arguments.mode == "demo" and arguments.pinpeek_exe:
        needed = ["work", "pinpeek", "rig", "wine_prefix"]
    elif arguments.mode == "demo":
        needed = ["work", "pinpeek", "rig"]
    elif GUESTS[MODES[arguments.mode].guest].host_root:
        needed = ["work", "pinpeek_exe", "rig", "wine_prefix"]
    else:
        needed = ["work", "pinpeek", "rig"]
    lacking = ["--" + name.replace("_", "-") for name in needed if not getattr(arguments, name)]
    if lacking:
        parser.error("%s needs %s" % (arguments.mode, " ".join(lacking)))
    try:
        if arguments.mode == "check-init":
            return check_init()
        if arguments.mode == "check-modes":
            return check_modes(arguments.rig)
        if arguments.mode == "check-line-kinds":
            return check_line_kinds(arguments.rig)
        if arguments.mode == "fetch":
            guest.check_tools(arguments.arch)
            os.makedirs(arguments.kernel_dir, exist_ok=True)
            kernel = kernel_package.fetch(arguments.kernel_dir, arguments.arch, lab_modules(arguments.arch))[0]
            print("lab: kernel ready: %s" % kernel)
            print_kernel_package(arguments)
            return 0
        if arguments.mode == "demo":
            return run_demo(arguments)
        if MODES[arguments.mode].demo:
            run_demo_step(arguments, next(step for step in DEMO_STEPS if step.mode == arguments.mode))
            return 0
        return run_cases(arguments, arguments.mode)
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
