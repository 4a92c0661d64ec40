# SPDX-License-Identifier: MIT
"""Debian's kernel for the lab guests, and a busybox for them, fetched once
with apt-get into a work folder. Only the kernel image, the modules the
guests load and the package's name and version are kept."""

import glob
import lzma
import os
import shutil
import subprocess

from guest import ARCHITECTURES, Missing

# Where the package's name and version are kept beside the kernel.
PACKAGE_FILE = "kernel-package"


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


def _package_and_version(deb):
    fields = subprocess.run(["dpkg-deb", "--showformat=${Package} ${Version}\n", "--show", deb],
                            capture_output=True, text=True)
    return fields.stdout.strip() or os.path.basename(deb)


def package_version(work):
    """The Debian package (name and version) the kernel in `work` came from."""
    try:
        with open(os.path.join(work, PACKAGE_FILE)) as f:
            return f.read().strip()
    except OSError:
        return "unknown"


def fetch(work, arch, modules):
    """Returns the path of the guest's kernel, fetched once into `work`, and
    of a busybox for it. On x86 that is the uncompressed vmlinux, booted
    through its PVH entry, which saves the guest's decompression time, with
    `modules` (names) in work/modules; on ARM, the package's own vmlinuz."""
    machine = ARCHITECTURES[arch]
    kernel = os.path.join(work, "vmlinux" if arch == "amd64" else "vmlinuz")
    busybox = os.path.join(work, "busybox") if machine["busybox"] else "/bin/busybox"
    module_dir = os.path.join(work, "modules")
    if arch != "amd64":
        modules = []
    wanted = [kernel, busybox, os.path.join(work, PACKAGE_FILE)] + [
        os.path.join(module_dir, name + ".ko") for name in modules]
    if all(os.path.exists(path) for path in wanted):
        return kernel, busybox
    download = os.path.join(work, "kernel-download")
    shutil.rmtree(download, ignore_errors=True)
    os.makedirs(download)
    print("lab: fetching Debian's %s kernel package (once, into %s)" % (arch, work), flush=True)
    deb = _download(machine["kernel"], download)
    members = ["./boot/vmlinuz-*"] + ["*/%s.ko" % name for name in modules]
    unpacked = _unpack(deb, download, members)
    images = glob.glob(os.path.join(download, "boot", "vmlinuz-*"))
    if unpacked or not images:
        raise Missing("no kernel image in %s: %s" % (deb, unpacked or "not in the package"))
    if machine["busybox"]:
        busybox_deb = _download(machine["busybox"], download)
        unpacked = _unpack(busybox_deb, download, ["./bin/busybox"])
        if unpacked:
            raise Missing("no busybox in %s: %s" % (busybox_deb, unpacked))
        shutil.copy(os.path.join(download, "bin", "busybox"), busybox)
    if arch == "amd64":
        image = _vmlinux(images[0])
        _keep_modules(download, module_dir, modules)
    else:
        with open(images[0], "rb") as f:
            image = f.read()
    with open(kernel + ".download", "wb") as f:
        f.write(image)
    os.rename(kernel + ".download", kernel)
    with open(os.path.join(work, PACKAGE_FILE), "w") as f:
        f.write("%s (for %s)\n" % (_package_and_version(deb), machine["kernel"]))
    shutil.rmtree(download)
    return kernel, busybox


def _vmlinux(vmlinuz):
    """The ELF kernel inside an xz-compressed x86 bzImage."""
    with open(vmlinuz, "rb") as f:
        image = f.read()
    start = image.find(b"\xfd7zXZ\x00")
    if start < 0:
        raise Missing("kernel image is not xz-compressed")
    elf = lzma.LZMADecompressor(format=lzma.FORMAT_XZ).decompress(image[start:])
    if not elf.startswith(b"\x7fELF"):
        raise Missing("kernel image holds no ELF kernel")
    return elf


def _keep_modules(download, module_dir, modules):
    os.makedirs(module_dir, exist_ok=True)
    found = {}
    for directory, _, names in os.walk(os.path.join(download, "lib")):
        for name in names:
            if name.endswith(".ko") and name[:-3] in modules:
                found[name[:-3]] = os.path.join(directory, name)
    lacking = [name for name in modules if name not in found]
    if lacking:
        raise Missing("the kernel package lacks the modules %s" % " ".join(lacking))
    for name, path in found.items():
        shutil.copy(path, os.path.join(module_dir, name + ".ko"))
