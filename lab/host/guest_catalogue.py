# SPDX-License-Identifier: MIT
"""The lab's catalogue: the kinds of guest (what each boots with), the
modes, each a kind of guest and whether it gives verdicts or shows a demo,
and the kernels the guests boot (the one home of the list the manual and
the CTest tests take).
A mode's name is also the rig's mode in the guest (lab.mode= on the kernel
command line): the self-check `check-modes` compares MODES with the rig's
own table (lab/rig/rig_main.cc)."""

from typing import NamedTuple

import guest

from usb_module_list import usb_modules


class Guest(NamedTuple):
    """What one kind of guest boots with."""
    memory: str          # None: the architecture's own
    devices: list        # QEMU devices beyond the UARTs
    native_pinpeek: bool  # /bin/pinpeek, the Linux tool
    boot_modules: list   # modules the guest's /init loads, in order
    usb_modules: bool    # the modules of lab/rig/chips/usb_modules.txt, and the list, for the rig
    host_root: bool      # the host's root file system over 9p, with Wine and pinpeek.exe
    # Programs of the host the guest gets where it runs the host's
    # architecture (with their shared libraries), for the manual's example.
    host_programs: tuple = ()
    manual_example: bool = False  # the manual's example of scripts taking turns, in /lab


# The guest's 8250 UARTs alone.
UART_GUEST = Guest(memory=None, devices=[], native_pinpeek=True, boot_modules=[], usb_modules=False,
                   host_root=False, host_programs=("/usr/bin/flock",), manual_example=True)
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
    demo: bool    # shows its verdicts as they come, as the demo's lines
    boot_timeout_s: int = guest.BOOT_TIMEOUT_S  # the guest is stopped after this long


# Every mode of the lab.
MODES = {
    "uart-test": Mode(guest="uart", demo=False),
    "usb-test": Mode(guest="usb", demo=False),
    "usb-figures": Mode(guest="usb", demo=False),
    "wine-test": Mode(guest="wine", demo=False),
    "uart-contention": Mode(guest="uart", demo=False),
    "usb-faults": Mode(guest="usb", demo=False),
    # Every instant on every adapter: within the soak's CTest time limit.
    "usb-faults-soak": Mode(guest="usb", demo=False, boot_timeout_s=1700),
    "uart-demo": Mode(guest="uart", demo=True),
    "usb-demo": Mode(guest="usb", demo=True),
    "wine-demo": Mode(guest="wine", demo=True),
}


class Kernel(NamedTuple):
    """A Debian kernel the lab boots."""
    debian: str          # Debian's release
    suite: str           # its suite, from which the kernel package comes
    architectures: tuple  # the guests' architectures it is booted on
    modes: tuple         # the test modes booted on it (the default kernel: every mode)
    # Those booted on amd64 only, as the default kernel's are in CI: the USB
    # faults, which run alone (lab/CMakeLists.txt).
    amd64_modes: tuple = ()
    # How the USB fault runs plug a gadget back (the guest's /lab/replug):
    # bound to its controller again, or the controller's soft connect where
    # the unbind blocks.
    replug: str = "rebind"


# The kernels users run, each Debian release's: 6.1 is the one every mode
# boots; the others boot the 8250 and USB guests' cases and the USB figures,
# and on amd64 the USB faults. 5.10 is also Raspberry Pi OS Bullseye's, 6.12
# Raspberry Pi OS Trixie's. On 5.10 a FunctionFS gadget's
# unbind blocks for good, so its fault runs plug an adapter back with the
# controller's soft connect, which brings the device back there (and not on
# 6.1: lab/README.md).
TEST_MODES = ("uart-test", "usb-test", "usb-figures")
KERNELS = {
    "5.10": Kernel(debian="11", suite="bullseye", architectures=("amd64",), modes=TEST_MODES,
                   amd64_modes=("usb-faults",), replug="soft-connect"),
    "6.1": Kernel(debian="12", suite="bookworm", architectures=("amd64", "arm64", "armhf"), modes=()),
    "6.12": Kernel(debian="13", suite="trixie", architectures=("amd64", "arm64", "armhf"), modes=TEST_MODES,
                   amd64_modes=("usb-faults",)),
}
DEFAULT_KERNEL = "6.1"


def tested_kernels():
    """The kernels the lab boots, as the documents name them (the manual's
    DRIVERS): "Debian 11's 5.10 on amd64; Debian 12's 6.1 and Debian 13's
    6.12 on amd64, arm64 and armhf", kernels booted on the same
    architectures together, oldest first."""
    groups = {}
    for name, kernel in sorted(KERNELS.items(), key=lambda item: [int(part) for part in item[0].split(".")]):
        groups.setdefault(kernel.architectures, []).append("Debian %s's %s" % (kernel.debian, name))
    return "; ".join("%s on %s" % (_and(names), _and(list(architectures))) for architectures, names in groups.items())


def _and(words):
    return words[0] if len(words) == 1 else ", ".join(words[:-1]) + " and " + words[-1]


def runs_on(kind, arch):
    """Whether the guest `kind` boots on `arch`: Wine's, with the host's x86
    root file system, on amd64 only."""
    return arch == "amd64" or not kind.host_root


def kernel_guests(kernel):
    """The kinds of guest booted on `kernel` (a key of KERNELS)."""
    modes = KERNELS[kernel].modes + KERNELS[kernel].amd64_modes or tuple(MODES)
    return [GUESTS[name] for name in dict.fromkeys(MODES[mode].guest for mode in modes)]


def lab_modules(arch, kernel=DEFAULT_KERNEL):
    """Every module any guest of `arch` on `kernel` loads; fetched with the
    kernel. (The Wine guest's are not all in other kernels: 5.10 has no
    netfs, 6.12 no fscache of its own.)"""
    names = []
    for kind in kernel_guests(kernel):
        if runs_on(kind, arch):
            names += kind.boot_modules + (usb_modules() if kind.usb_modules else [])
    return list(dict.fromkeys(names))
