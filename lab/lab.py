#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""The virtual UART lab: boots Linux under QEMU with emulated 16550 UARTs and
runs pinpeek against the kernel's own 8250 driver.

The guest's first UART (ttyS0, COM1) is its console, written to a file; the
second (ttyS1, COM2) is the port under test, which the rig program drives in
loopback mode. Nothing here opens a serial port of the host.

  lab.py test --pinpeek BIN --rig BIN --work DIR   run the cases (exit 0 when all pass)
  lab.py demo --pinpeek BIN --rig BIN --work DIR   show pinpeek following RTS
  lab.py wine-test --pinpeek-exe EXE --rig BIN --wine-prefix DIR --work DIR
                                                   run pinpeek.exe under Wine in the guest
  lab.py usb-test --pinpeek BIN --rig BIN --work DIR
                                                   run the cases on USB adapters (ftdi_sio, cdc_acm)
  lab.py fetch --work DIR                          fetch the kernel only

The kernel is Debian's linux-image-amd64, downloaded once into DIR (only its
kernel image is kept). Requires qemu-system-x86 and busybox-static.
"""

import argparse
import glob
import gzip
import lzma
import os
import shutil
import subprocess
import sys
import time

BOOT_TIMEOUT_S = 240

# Each architecture's guest: Debian's kernel for it, the QEMU that runs it,
# and where its console and its two 16550 UARTs (ttyS0, ttyS1) come from.
# On x86 the UARTs are the PC's own, the first of them the console; on ARM
# the console is the PL011 (ttyAMA0) and the UARTs are PCI 16550s, driven by
# the same 8250 driver.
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

INIT_SCRIPT = """#!/bin/busybox sh
/bin/busybox --install -s /bin
mount -t devtmpfs devtmpfs /dev
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mkdir -p /dev/pts && mount -t devpts devpts /dev/pts
mode=test
for word in $(cat /proc/cmdline); do
  case "$word" in lab.mode=*) mode="${word#lab.mode=}" ;; esac
done
case "$mode" in
  wine|wine-demo)
    # The host's root file system, read-only over 9p, with a tmpfs on top,
    # and the guest's own /dev, /proc and /sys inside: Wine runs from the
    # host's installation, and its writes stay in the guest.
    for module in $(cat /lab/modules); do
      insmod "/lib/modules/$module.ko" || echo "LAB ERROR insmod $module"
    done
    mkdir -p /host /rw /newroot
    mount -t 9p -o trans=virtio,version=9p2000.L,msize=262144,cache=loose,ro hostroot /host \
      || echo "LAB ERROR mount 9p"
    mount -t tmpfs tmpfs /rw && mkdir -p /rw/upper /rw/work
    mount -t overlay overlay -o lowerdir=/host,upperdir=/rw/upper,workdir=/rw/work /newroot \
      || echo "LAB ERROR mount overlay"
    mount -t devtmpfs devtmpfs /newroot/dev
    mkdir -p /newroot/dev/pts /newroot/dev/shm
    mount -t devpts devpts /newroot/dev/pts
    mount -t tmpfs tmpfs /newroot/dev/shm
    mount -t proc proc /newroot/proc
    mount -t sysfs sysfs /newroot/sys
    mkdir -p /newroot/lab && cp -a /lab/. /newroot/lab/ && cp /bin/rig /newroot/lab/rig
    echo "LAB BOOTED"
    chroot /newroot /lab/rig "$mode"
    ;;
  *)
    echo "LAB BOOTED"
    /bin/rig "$mode"
    ;;
esac
echo "LAB EXIT $?"
poweroff -f
"""

# Kernel modules the guest loads itself, in dependency order, for the 9p
# root that the Wine cases run in.
WINE_MODULES = ["netfs", "fscache", "9pnet", "virtio_ring", "virtio", "virtio_pci_modern_dev",
                "virtio_pci_legacy_dev", "virtio_pci", "9pnet_virtio", "9p", "overlay"]
# The USB modes' modules; the rig loads them itself, in its own order.
USB_MODULES = ["usb-common", "usbcore", "usbserial", "ftdi_sio", "xhci-hcd", "xhci-pci",
               "udc-core", "dummy_hcd", "configfs", "libcomposite", "u_serial", "usb_f_acm",
               "usb_f_fs", "cdc-acm", "pl2303", "cp210x", "ch341"]
# Every module any mode loads; fetched with the kernel.
LAB_MODULES = WINE_MODULES + USB_MODULES


class Missing(Exception):
    """Something the lab needs is not on this machine."""


def _newc_entry(name, mode, data=b"", rdev=(0, 0), ino=1):
    name_bytes = name.encode() + b"\0"
    fields = [ino, mode, 0, 0, 1, 0, len(data), 0, 0, rdev[0], rdev[1], len(name_bytes), 0]
    header = b"070701" + b"".join(b"%08X" % field for field in fields)
    entry = header + name_bytes
    entry += b"\0" * (-len(entry) % 4)
    entry += data
    entry += b"\0" * (-len(entry) % 4)
    return entry


def _shared_libraries(binary):
    """Paths of the shared libraries (and loader) a binary needs; none for a
    static one."""
    result = subprocess.run(["ldd", binary], capture_output=True, text=True)
    if result.returncode != 0:
        return []
    paths = []
    for line in result.stdout.splitlines():
        words = line.split()
        for word in words:
            if word.startswith("/"):
                paths.append(word)
                break
    return paths


def build_initramfs(path, busybox, pinpeek, rig, lab_files=(), host_files=()):
    """Writes a gzip'd newc archive; written here so that /dev/console, which
    the kernel opens before /init runs, needs no root to create.
    `lab_files`: (name in the guest, bytes) pairs, placed in /lab;
    `host_files`: (path in the guest, path here) pairs."""
    entries = []
    for directory in ("bin", "dev", "proc", "sys", "tmp", "sbin", "usr", "usr/bin", "usr/sbin"):
        entries.append((directory, 0o040755, b"", (0, 0)))
    entries.append(("dev/console", 0o020600, b"", (5, 1)))
    entries.append(("init", 0o100755, INIT_SCRIPT.encode(), (0, 0)))
    files = [("bin/busybox", busybox), ("bin/rig", rig)] + list(host_files)
    if pinpeek:
        files.append(("bin/pinpeek", pinpeek))
    for name, data in lab_files:
        entries.append(("lab/" + name, 0o100755, data, (0, 0)))
    if lab_files:
        entries.insert(0, ("lab", 0o040755, b"", (0, 0)))
    # A dynamically linked build (the sanitizer build) brings its libraries.
    for library in sorted(set((_shared_libraries(pinpeek) if pinpeek else []) + _shared_libraries(rig))):
        files.append((library.lstrip("/"), library))
    made = {name for name, _, _, _ in entries}
    for name, source in files:
        parts = name.split("/")[:-1]
        for depth in range(1, len(parts) + 1):
            directory = "/".join(parts[:depth])
            if directory not in made:
                made.add(directory)
                entries.append((directory, 0o040755, b"", (0, 0)))
        with open(source, "rb") as f:
            entries.append((name, 0o100755, f.read(), (0, 0)))
    archive = b"".join(_newc_entry(name, mode, data, rdev, ino)
                       for ino, (name, mode, data, rdev) in enumerate(entries, start=1))
    archive += _newc_entry("TRAILER!!!", 0, ino=0)
    with gzip.open(path, "wb", compresslevel=1) as f:
        f.write(archive)


def _depends(package):
    """The versioned package that a Debian meta-package stands for."""
    depends = subprocess.run(["apt-cache", "depends", package], capture_output=True, text=True).stdout
    return [line.split(":", 1)[1].strip() for line in depends.splitlines()
            if line.strip().startswith("Depends:")]


def _unpack(deb, directory, members):
    """Extracts `members` (tar wildcards) of a Debian package into
    `directory`, without a shell; returns what went wrong, or ""."""
    package = subprocess.Popen(["dpkg-deb", "--fsys-tarfile", deb], stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE)
    tar = subprocess.run(["tar", "-x", "-C", directory, "--wildcards"] + members,
                         stdin=package.stdout, capture_output=True, text=True)
    package.stdout.close()
    package_errors = package.stderr.read().decode(errors="replace")
    if package.wait() != 0:
        return "dpkg-deb: " + package_errors.strip()
    if tar.returncode != 0:
        return "tar: " + tar.stderr.strip()
    return ""


def _download(package, directory):
    """Downloads the newest `package` (NAME or NAME:ARCH, a meta-package
    followed to what it stands for) into `directory`; returns the .deb."""
    names = _depends(package) if package.startswith("linux-image-") else [package]
    if not names and os.geteuid() == 0:
        # A machine whose package lists were never fetched.
        subprocess.run(["apt-get", "update", "-qq"], stdout=subprocess.DEVNULL)
        names = _depends(package)
    if not names:
        raise Missing("apt-cache knows no %s (run apt-get update; for another "
                      "architecture, dpkg --add-architecture first)" % package)
    before = set(glob.glob(os.path.join(directory, "*.deb")))
    result = subprocess.run(["apt-get", "download", names[0]], cwd=directory,
                            capture_output=True, text=True)
    debs = sorted(set(glob.glob(os.path.join(directory, "*.deb"))) - before)
    if result.returncode != 0 or not debs:
        raise Missing("could not download %s: %s" % (names[0], result.stderr.strip()))
    return debs[0]


def fetch_kernel(work, arch="amd64"):
    """Returns the path of the guest's kernel, fetched once into `work`, and
    of a busybox for it. On x86 that is the uncompressed vmlinux, booted
    through its PVH entry, which saves the guest's decompression time, with
    the modules the Wine mode loads; on ARM, the package's own vmlinuz."""
    spec = ARCHITECTURES[arch]
    kernel = os.path.join(work, "vmlinux" if arch == "amd64" else "vmlinuz")
    busybox = os.path.join(work, "busybox") if spec["busybox"] else "/bin/busybox"
    modules = os.path.join(work, "modules")
    wanted = [kernel, busybox] + ([os.path.join(modules, name + ".ko") for name in LAB_MODULES]
                                  if arch == "amd64" else [])
    if all(os.path.exists(path) for path in wanted):
        return kernel, busybox
    download = os.path.join(work, "kernel-download")
    shutil.rmtree(download, ignore_errors=True)
    os.makedirs(download)
    print("lab: fetching Debian's %s kernel package (once, into %s)" % (arch, work), flush=True)
    deb = _download(spec["kernel"], download)
    members = ["./boot/vmlinuz-*"]
    if arch == "amd64":
        members += ["*/%s.ko" % name for name in LAB_MODULES]
    unpacked = _unpack(deb, download, members)
    images = glob.glob(os.path.join(download, "boot", "vmlinuz-*"))
    if unpacked or not images:
        raise Missing("no kernel image in %s: %s" % (deb, unpacked or "not in the package"))
    if spec["busybox"]:
        busybox_deb = _download(spec["busybox"], download)
        unpacked = _unpack(busybox_deb, download, ["./bin/busybox"])
        if unpacked:
            raise Missing("no busybox in %s: %s" % (busybox_deb, unpacked))
        shutil.copy(os.path.join(download, "bin", "busybox"), busybox)
    if arch != "amd64":
        shutil.copy(images[0], kernel + ".part")
        os.rename(kernel + ".part", kernel)
        shutil.rmtree(download)
        return kernel, busybox
    with open(images[0], "rb") as f:
        image = f.read()
    start = image.find(b"\xfd7zXZ\x00")
    if start < 0:
        raise Missing("kernel image is not xz-compressed")
    decompressor = lzma.LZMADecompressor(format=lzma.FORMAT_XZ)
    elf = decompressor.decompress(image[start:])
    if not elf.startswith(b"\x7fELF"):
        raise Missing("kernel image holds no ELF kernel")
    os.makedirs(modules, exist_ok=True)
    found = {}
    for directory, _, names in os.walk(os.path.join(download, "lib")):
        for name in names:
            if name.endswith(".ko") and name[:-3] in LAB_MODULES:
                found[name[:-3]] = os.path.join(directory, name)
    lacking = [name for name in LAB_MODULES if name not in found]
    if lacking:
        raise Missing("the kernel package lacks the modules %s" % " ".join(lacking))
    for name, path in found.items():
        shutil.copy(path, os.path.join(modules, name + ".ko"))
    with open(kernel + ".part", "wb") as f:
        f.write(elf)
    os.rename(kernel + ".part", kernel)
    shutil.rmtree(download)
    return kernel, busybox


def check_tools(arch="amd64"):
    spec = ARCHITECTURES[arch]
    if shutil.which(spec["qemu"]) is None:
        raise Missing("%s is not installed (%s)" % (spec["qemu"], spec["qemu_package"]))
    if not spec["busybox"] and not os.path.exists("/bin/busybox"):
        raise Missing("/bin/busybox is not installed (busybox-static)")
    if shutil.which("apt-get") is None:
        raise Missing("no apt-get to fetch Debian's kernel")


# What a Wine mode adds to the guest: two CPUs and room for Wine, and the
# host's root file system, shared read-only.
WINE_GUEST = {
    "memory": "2G",
    "devices": ["-smp", "2",
                "-fsdev", "local,id=hostroot,path=/,security_model=none,readonly=on,multidevs=remap",
                "-device", "virtio-9p-pci,fsdev=hostroot,mount_tag=hostroot"],
}
# A plain guest: the architecture's own memory size, no extra devices.
PLAIN_GUEST = {"memory": None, "devices": []}
# What the USB modes add: an xHCI controller with QEMU's own FTDI device on
# it (a null back end has no modem lines: CTS reads asserted; always-plugged,
# or QEMU never attaches it).
USB_GUEST = {
    "memory": "512M",
    "devices": ["-device", "qemu-xhci,id=xhci", "-chardev", "null,id=ftdi",
                "-device", "usb-serial,bus=xhci.0,chardev=ftdi,always-plugged=on"],
}


def boot(mode, kernel, initramfs, console_log, follow=None, guest=PLAIN_GUEST, arch="amd64"):
    """Boots the guest once; returns the console's text. `follow` is called
    with each new console line while the guest runs."""
    if os.path.exists(console_log):
        os.unlink(console_log)
    spec = ARCHITECTURES[arch]
    memory = guest["memory"] or spec["memory"]
    command = [
        "timeout", "--kill-after=10", str(BOOT_TIMEOUT_S),
        spec["qemu"], "-accel", "tcg", "-m", memory, "-nodefaults", "-no-user-config",
        "-display", "none", "-monitor", "none", "-no-reboot"] + spec["machine"] + [
        "-kernel", kernel, "-initrd", initramfs,
        "-append", "console=%s panic=-1 quiet loglevel=1 lab.mode=%s" % (spec["console"], mode),
        "-serial", "file:" + console_log,  # the guest's console
    ] + spec["uarts"] + guest["devices"]
    print("lab: booting the %s guest (%s mode, at most %d s)" % (arch, mode, BOOT_TIMEOUT_S),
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
        print("lab: the guest did not finish within %d s" % BOOT_TIMEOUT_S)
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


def make_wine_prefix(prefix):
    """Makes (once) and maps the Wine prefix the guest runs pinpeek.exe in,
    on the host, in the Wine tests' sandbox: COM2 and COM12 are the guest's
    ttyS1. Returns its owner's uid and gid."""
    if shutil.which("wine") is None:
        raise Missing("wine is not installed")
    sandbox = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "wine_sandbox.py")
    print("lab: mapping COM2 and COM12 to the guest's ttyS1 in %s" % prefix, flush=True)
    result = subprocess.run([sys.executable, sandbox, prefix, "--map", "2=/dev/ttyS1",
                             "--map", "12=/dev/ttyS1"], stdin=subprocess.DEVNULL,
                            capture_output=True, text=True, timeout=600)
    if result.returncode != 0:
        raise RuntimeError("making the Wine prefix failed: %s%s" % (result.stdout, result.stderr))
    owner = os.stat(prefix)
    return owner.st_uid, owner.st_gid


def prepare(arguments, wine=False, usb=False):
    check_tools(arguments.arch)
    os.makedirs(arguments.work, exist_ok=True)
    os.makedirs(arguments.kernel_dir, exist_ok=True)
    kernel, busybox = fetch_kernel(arguments.kernel_dir, arguments.arch)
    initramfs = os.path.join(arguments.work, "initramfs-%s.cpio.gz" % (
        "wine" if wine else "usb" if usb else "native"))
    lab_files, host_files = [], []
    if wine:
        prefix = os.path.abspath(arguments.wine_prefix)
        uid, gid = make_wine_prefix(prefix)
        with open(arguments.pinpeek_exe, "rb") as f:
            lab_files.append(("pinpeek.exe", f.read()))
        lab_files += [("wineprefix", os.fsencode(prefix) + b"\n"),
                      ("wineuser", b"%d %d\n" % (uid, gid)),
                      ("modules", " ".join(WINE_MODULES).encode() + b"\n")]
        host_files = [("lib/modules/%s.ko" % name,
                       os.path.join(arguments.kernel_dir, "modules", name + ".ko"))
                      for name in WINE_MODULES]
    if usb:
        host_files = [("lib/modules/%s.ko" % name,
                       os.path.join(arguments.kernel_dir, "modules", name + ".ko"))
                      for name in USB_MODULES]
    build_initramfs(initramfs, busybox, None if wine else arguments.pinpeek, arguments.rig,
                    lab_files, host_files)
    return kernel, initramfs


def run_test(arguments, mode="test"):
    wine, usb = mode == "wine", mode == "usb"
    kernel, initramfs = prepare(arguments, wine, usb)
    started = time.monotonic()
    guest = WINE_GUEST if wine else USB_GUEST if usb else PLAIN_GUEST
    console = boot(mode, kernel, initramfs, os.path.join(arguments.work, "console-%s.log" % mode),
                   guest=guest, arch=arguments.arch)
    wall = time.monotonic() - started
    lab_lines = [line.strip() for line in console.splitlines() if line.strip().startswith("LAB ")]
    for line in lab_lines:
        print(line)
    print("lab: %s guest wall time %.1f s" % (arguments.arch, wall))
    cases = [line for line in lab_lines if line.startswith("LAB CASES ")]
    passes = [line for line in lab_lines if line.startswith("LAB PASS ")]
    failures = [line for line in lab_lines if line.startswith(("LAB FAIL ", "LAB ERROR "))]
    results = [line for line in lab_lines if line.startswith("LAB RESULT ")]
    expected = int(cases[0].split()[2]) if cases else -1
    if failures or not results or len(passes) != expected or expected <= 0:
        print("lab: FAILED; the last lines of the guest's console:")
        print("\n".join(console.splitlines()[-30:]))
        return 1
    print("%d passed, 0 failed" % len(passes))
    return 0


def run_demo(arguments):
    print("Booting a Linux guest under QEMU with an emulated 16550 UART on COM2 ...")
    kernel, initramfs = prepare(arguments)

    booted = ["Guest is up. The rig drives RTS, which loopback ties to CTS:"]

    def show(line):
        line = line.strip()
        if line.startswith("DEMO "):
            print("  " + line[5:])
        elif line == "LAB BOOTED":
            print(booted[0])
    boot("demo", kernel, initramfs, os.path.join(arguments.work, "console-demo.log"), follow=show)
    booted[0] = "Guest is up."
    print("Booting it again, with a USB serial adapter (an FT232R the guest makes itself) ...")
    kernel, initramfs = prepare(arguments, usb=True)
    boot("usb-demo", kernel, initramfs, os.path.join(arguments.work, "console-usb-demo.log"),
         follow=show, guest=USB_GUEST)
    if not arguments.pinpeek_exe:
        return 0
    print("Booting it again, for pinpeek.exe under Wine on the same kind of UART ...")
    kernel, initramfs = prepare(arguments, wine=True)
    boot("wine-demo", kernel, initramfs, os.path.join(arguments.work, "console-wine-demo.log"),
         follow=show, guest=WINE_GUEST)
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("mode", choices=("test", "wine-test", "usb-test", "demo", "fetch"))
    parser.add_argument("--pinpeek")
    parser.add_argument("--rig")
    parser.add_argument("--pinpeek-exe", help="pinpeek.exe, for wine-test (and the demo)")
    parser.add_argument("--wine-prefix", help="the Wine prefix to make and use on the host")
    parser.add_argument("--work", required=True)
    parser.add_argument("--kernel-dir", help="where the kernel is kept (default: --work)")
    parser.add_argument("--arch", choices=sorted(ARCHITECTURES), default="amd64",
                        help="the guest's architecture (default amd64)")
    arguments = parser.parse_args()
    arguments.kernel_dir = arguments.kernel_dir or arguments.work
    if arguments.mode in ("test", "usb-test", "demo") and not (arguments.pinpeek and arguments.rig):
        parser.error("test, usb-test and demo need --pinpeek and --rig")
    if (arguments.mode == "wine-test" or arguments.pinpeek_exe) and not (
            arguments.pinpeek_exe and arguments.rig and arguments.wine_prefix):
        parser.error("wine-test needs --pinpeek-exe, --rig and --wine-prefix")
    try:
        if arguments.mode == "fetch":
            check_tools(arguments.arch)
            os.makedirs(arguments.kernel_dir, exist_ok=True)
            print("lab: kernel ready: %s" % fetch_kernel(arguments.kernel_dir, arguments.arch)[0])
            return 0
        if arguments.mode == "test":
            return run_test(arguments)
        if arguments.mode == "wine-test":
            return run_test(arguments, "wine")
        if arguments.mode == "usb-test":
            return run_test(arguments, "usb")
        return run_demo(arguments)
    except Missing as missing:
        print("SKIPPED: " + str(missing))
        required = os.environ.get("PINPEEK_REQUIRE_TOOLS") == "1"
        return 1 if required or arguments.mode == "demo" else 77


if __name__ == "__main__":
    sys.exit(main())
