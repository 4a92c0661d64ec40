# SPDX-License-Identifier: MIT
"""The lab's QEMU guests: each architecture's machine, and one boot of it."""

import os
import platform
import shutil
import subprocess
import time

# A guest that hangs is stopped after this long, inside CTest's 600 s per lab
# test; the sanitized tree's USB guest, whose every run starts a sanitizer
# runtime under emulation, takes two minutes on its own. (A mode may give
# itself longer: the soak's, in guest_catalogue.py.)
BOOT_TIMEOUT_S = 540

# Each architecture's guest: Debian's kernel for it, the QEMU that runs it,
# and where its console and its two 16550 UARTs (ttyS0, ttyS1) come from.
# On x86 the UARTs are the PC's own, the first of them the console; on ARM
# the console is the PL011 (ttyAMA0) and the UARTs are PCI 16550s, driven by
# the same 8250 driver. A guest's other devices (the USB guest's xHCI
# controller) are PCI devices on either machine.
ARCHITECTURES = {
    "amd64": {
        "kernel": "linux-image-amd64", "busybox": None, "qemu": "qemu-system-x86_64",
        "qemu_package": "qemu-system-x86", "machine": [], "memory": "256M",
        "console": "ttyS0", "uarts": ["-serial", "null"],
    },
    "arm64": {
        "kernel": "linux-image-arm64:arm64", "busybox": "busybox-static:arm64",
        "qemu": "qemu-system-aarch64", "qemu_package": "qemu-system-arm",
        "machine": ["-M", "virt", "-cpu", "cortex-a57"], "memory": "512M", "console": "ttyAMA0",
        "uarts": ["-chardev", "null,id=com1", "-device", "pci-serial,chardev=com1",
                  "-chardev", "null,id=com2", "-device", "pci-serial,chardev=com2"],
    },
    "armhf": {
        # highmem=off: the non-LPAE kernel cannot reach a PCI window above 4 GiB.
        "kernel": "linux-image-armmp:armhf", "busybox": "busybox-static:armhf",
        "qemu": "qemu-system-arm", "qemu_package": "qemu-system-arm",
        "machine": ["-M", "virt,highmem=off", "-cpu", "cortex-a15"], "memory": "512M",
        "console": "ttyAMA0",
        "uarts": ["-chardev", "null,id=com1", "-device", "pci-serial,chardev=com1",
                  "-chardev", "null,id=com2", "-device", "pci-serial,chardev=com2"],
    },
}


# The lab's host, in Debian's name: a guest of this architecture runs the
# host's own programs.
HOST_ARCHITECTURE = {"x86_64": "amd64", "aarch64": "arm64", "armv7l": "armhf"}.get(platform.machine())


class Missing(Exception):
    """Something the lab needs is not on this machine."""


def check_tools(arch):
    machine = ARCHITECTURES[arch]
    if shutil.which(machine["qemu"]) is None:
        raise Missing("%s is not installed (%s)" % (machine["qemu"], machine["qemu_package"]))
    if not machine["busybox"] and not os.path.exists("/bin/busybox"):
        raise Missing("/bin/busybox is not installed (busybox-static)")
    if shutil.which("apt-get") is None:
        raise Missing("no apt-get to fetch Debian's kernel")


def boot(rig_mode, kernel, initramfs, console_log, memory, devices, arch, follow=None, timeout_s=BOOT_TIMEOUT_S):
    """Boots the guest once, its rig in `rig_mode`, with `memory` (None: the
    architecture's own) and the extra QEMU `devices`, stopped after
    `timeout_s`; returns the console's text. `follow` is called with each
    new console line while the guest runs."""
    if os.path.exists(console_log):
        os.unlink(console_log)
    machine = ARCHITECTURES[arch]
    command = [
        "timeout", "--kill-after=10", str(timeout_s),
        machine["qemu"], "-accel", "tcg", "-m", memory or machine["memory"], "-nodefaults",
        "-no-user-config", "-display", "none", "-monitor", "none", "-no-reboot"] + machine["machine"] + [
        "-kernel", kernel, "-initrd", initramfs,
        "-append", "console=%s panic=-1 quiet loglevel=1 lab.mode=%s" % (machine["console"], rig_mode),
        "-serial", "file:" + console_log,  # the guest's console
    ] + machine["uarts"] + devices
    print("lab: booting the %s guest (%s mode, at most %d s)" % (arch, rig_mode, timeout_s),
          flush=True)
    process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT)
    shown = 0
    while process.poll() is None:
        time.sleep(0.2)
        if follow and os.path.exists(console_log):
            shown = _follow(console_log, shown, follow)
    qemu_output = process.stdout.read().decode(errors="replace")
    if follow and os.path.exists(console_log):
        _follow(console_log, shown, follow, final=True)
    if process.returncode == 124 or process.returncode == 137:
        print("lab: the guest did not finish within %d s" % timeout_s)
    if qemu_output.strip():
        print("lab: qemu said: " + qemu_output.strip())
    if not os.path.exists(console_log):
        return ""
    with open(console_log, "rb") as f:
        return f.read().decode(errors="replace")


def _follow(path, shown, follow, final=False):
    with open(path, "rb") as f:
        f.seek(shown)
        data = f.read()
    if not final:
        data = data[:data.rfind(b"\n") + 1]
    for line in data.decode(errors="replace").splitlines():
        follow(line.rstrip("\r"))
    return shown + len(data)
