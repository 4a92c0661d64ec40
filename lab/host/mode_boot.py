# SPDX-License-Identifier: MIT
"""One boot of a mode: the kernel fetched, the mode's initramfs written (the
rig, pinpeek, the modules and the files the rig reads), the guest booted,
and its console handed back."""

import os

import guest
import initramfs
import kernel_package
from failures import Failed
from guest import Missing
from guest_catalogue import GUESTS, KERNELS, MODES, lab_modules, runs_on
from manual_example import turn_taking_example
from pinpeek_harness import wine
from usb_module_list import guest_usb_module_list

LAB_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
GUEST_INIT = os.path.join(LAB_DIR, "rig", "guest_init.sh")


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


def fetch_kernel(arguments):
    """The kernel `arguments.kernel` of `arguments.arch`, fetched once;
    returns the kernel image and the guest's busybox."""
    kernel = KERNELS[arguments.kernel]
    if arguments.arch not in kernel.architectures:
        raise Failed("the lab boots %s on %s only" % (arguments.kernel, " and ".join(kernel.architectures)))
    guest.check_tools(arguments.arch)
    os.makedirs(arguments.kernel_dir, exist_ok=True)
    return kernel_package.fetch(arguments.kernel_dir, arguments.arch, lab_modules(arguments.arch, arguments.kernel),
                                kernel.suite)


def prepare(arguments, mode):
    """Fetches the kernel and writes the mode's initramfs; returns both."""
    kind = GUESTS[MODES[mode].guest]
    if not runs_on(kind, arguments.arch):
        raise Failed("%s runs on the amd64 guest only" % mode)
    os.makedirs(arguments.work, exist_ok=True)
    kernel, busybox = fetch_kernel(arguments)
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
        lab_files.append(("replug", KERNELS[arguments.kernel].replug.encode() + b"\n"))
    if kind.host_root:
        prefix = os.path.abspath(arguments.wine_prefix)
        uid, gid = make_wine_prefix(prefix)
        with open(arguments.pinpeek_exe, "rb") as f:
            lab_files.append(("pinpeek.exe", f.read()))
        lab_files += [("host_root", b""), ("wineprefix", os.fsencode(prefix) + b"\n"),
                      ("wineuser", b"%d %d\n" % (uid, gid))]
    if arguments.arch == guest.HOST_ARCHITECTURE:
        for program in kind.host_programs:
            if not os.path.exists(program):
                raise Missing("%s is not installed" % program)
            programs.append((program.lstrip("/"), program))
    if kind.manual_example:
        lab_files.append(("turn_taking_example", turn_taking_example().encode()))
    programs += [("lib/modules/%s.ko" % name, os.path.join(arguments.kernel_dir, "modules", name + ".ko"))
                 for name in modules]
    image = os.path.join(arguments.work, "initramfs-%s.cpio.gz" % MODES[mode].guest)
    initramfs.build(image, init, programs, lab_files)
    return kernel, image


def boot(arguments, mode, kernel, image, follow=None):
    """Boots the guest in `mode`; returns its console's text."""
    kind = GUESTS[MODES[mode].guest]
    return guest.boot(mode, kernel, image, os.path.join(arguments.work, "console-%s.log" % mode),
                      kind.memory, kind.devices, arguments.arch, follow,
                      getattr(arguments, "boot_timeout", None) or MODES[mode].boot_timeout_s)


def print_kernel_package(arguments):
    print("lab: the guest's kernel comes from Debian's %s"
          % kernel_package.package_version(arguments.kernel_dir), flush=True)
