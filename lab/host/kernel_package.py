# SPDX-License-Identifier: MIT
"""Debian's kernel for the lab guests, and a busybox for them, fetched once
with apt-get into a work folder. Only the kernel image, the modules the
guests load (with the modules they depend on), the names of the modules
built into the kernel and the package's name and version are kept.

A kernel of the machine's own Debian release comes through its own apt; one
of another release (the catalogue's KERNELS) through a private apt
configuration in the work folder: the machine's own sources' URIs with that
release's suite, its lists and cache there too, /etc/apt untouched.

The packages carry no modules.dep (depmod writes it when a package is
installed): what a module needs loaded first is read from the module file
itself, whichever architecture it is built for. The packages differ in where
and how they keep their modules: 5.10's and 6.1's under lib/modules, as
plain .ko files; 6.12's under usr/lib/modules, each xz-compressed (.ko.xz),
which is unpacked here, so that the guest loads plain files from every
kernel."""

import glob
import lzma
import os
import re
import shutil
import struct
import subprocess

from guest import ARCHITECTURES, Missing

# Where the package's name and version are kept beside the kernel.
PACKAGE_FILE = "kernel-package"
# In the modules folder: the modules built into the kernel, one name a line
# (the package's modules.builtin), which no guest loads.
BUILTIN_FILE = "builtin"


# The machine's own apt sources: deb822 files, and the one-line list.
SOURCE_FILES = sorted(glob.glob("/etc/apt/sources.list.d/*.sources"))
SOURCE_LIST = "/etc/apt/sources.list"


def machine_suite():
    """The machine's own Debian suite (bookworm on Debian 12)."""
    try:
        with open("/etc/os-release") as f:
            fields = dict(line.rstrip("\n").split("=", 1) for line in f if "=" in line)
    except OSError:
        return None
    return fields.get("VERSION_CODENAME", "").strip('"') or None


def _machine_archives(suite):
    """The URIs and keyrings of the machine's own sources for its release's
    main suite `suite` (not its -updates or -security ones): (URI, keyring)
    pairs, the keyring "" where none is named."""
    archives = []
    for path in SOURCE_FILES:
        with open(path) as f:
            stanzas = f.read().split("\n\n")
        for stanza in stanzas:
            fields = {}
            for line in stanza.splitlines():
                if ":" in line and not line.startswith(("#", " ")):
                    key, value = line.split(":", 1)
                    fields[key.strip()] = value.strip()
            if "deb" in fields.get("Types", "").split() and suite in fields.get("Suites", "").split():
                archives += [(uri, fields.get("Signed-By", "")) for uri in fields.get("URIs", "").split()]
    if os.path.exists(SOURCE_LIST):
        with open(SOURCE_LIST) as f:
            for line in f:
                words = re.sub(r"\[[^]]*\]", "", line).split()  # without its [options]
                if len(words) >= 3 and words[0] == "deb" and words[2] == suite:
                    archives.append((words[1], ""))
    return list(dict.fromkeys(archives))


def private_apt(work, suite, arch):
    """The apt options that fetch `suite`'s `arch` packages through a private
    configuration in work/apt, its lists fetched once: the machine's own
    archives with `suite` in place of its own; None for the machine's own
    suite, which its own apt serves."""
    own = machine_suite()
    if suite == own:
        return None
    archives = _machine_archives(own)
    if not archives:
        raise Missing("no apt source of the machine's own %s to take %s from" % (own, suite))
    directory = os.path.join(work, "apt")
    options = ["-o", "Dir::Etc::SourceList=/dev/null", "-o", "Dir::Etc::SourceParts=" + directory,
               "-o", "Dir::State::Lists=" + os.path.join(directory, "lists"),
               "-o", "Dir::Cache=" + os.path.join(directory, "cache")]
    done = os.path.join(directory, "lists", "fetched")
    if os.path.exists(done):
        return options
    for folder in ("lists/partial", "cache/archives/partial"):
        os.makedirs(os.path.join(directory, folder), exist_ok=True)
    with open(os.path.join(directory, "lab.sources"), "w") as f:
        for uri, keyring in archives:
            f.write("Types: deb\nURIs: %s\nSuites: %s\nComponents: main\nArchitectures: %s\n%s\n"
                    % (uri, suite, arch, "Signed-By: %s\n" % keyring if keyring else ""))
    print("lab: fetching %s's package lists for %s (once, into %s)" % (suite, arch, directory), flush=True)
    update = subprocess.run(["apt-get"] + options + ["update", "-qq"], capture_output=True, text=True)
    if update.returncode != 0:
        raise Missing("apt-get update for %s failed: %s" % (suite, update.stderr.strip()))
    open(done, "w").close()
    return options


def _depends(package, apt_options=None):
    """The versioned package that a Debian meta-package stands for."""
    depends = subprocess.run(["apt-cache"] + (apt_options or []) + ["depends", package],
                             capture_output=True, text=True).stdout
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


def _download(package, directory, apt_options=None):
    """Downloads the newest `package` (NAME or NAME:ARCH, a meta-package
    followed to what it stands for) into `directory`, through `apt_options`
    (None: the machine's own apt); returns the .deb."""
    names = _depends(package, apt_options) if package.startswith("linux-image-") else [package]
    if not names and os.geteuid() == 0 and apt_options is None:
        # A machine whose package lists were never fetched.
        subprocess.run(["apt-get", "update", "-qq"], stdout=subprocess.DEVNULL)
        names = _depends(package)
    if not names:
        raise Missing("apt-cache knows no %s (run apt-get update; for another "
                      "architecture, dpkg --add-architecture first)" % package)
    before = set(glob.glob(os.path.join(directory, "*.deb")))
    result = subprocess.run(["apt-get"] + (apt_options or []) + ["download", names[0]], cwd=directory,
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


def fetch(work, arch, modules, suite):
    """Returns the path of the guest's kernel, Debian `suite`'s, fetched once
    into `work`, and of a busybox for it. On x86 that is the uncompressed vmlinux, booted
    through its PVH entry, which saves the guest's decompression time; on
    ARM, the package's own vmlinuz. `modules` (names) are kept in
    work/modules, with every module they depend on; a module built into the
    kernel is named in work/modules/builtin instead."""
    machine = ARCHITECTURES[arch]
    kernel = os.path.join(work, "vmlinux" if arch == "amd64" else "vmlinuz")
    busybox = os.path.join(work, "busybox") if machine["busybox"] else "/bin/busybox"
    module_dir = os.path.join(work, "modules")
    if all(os.path.exists(path) for path in [kernel, busybox, os.path.join(work, PACKAGE_FILE)]) and (
            not _modules_lacking(module_dir, modules)):
        return kernel, busybox
    download = os.path.join(work, "kernel-download")
    shutil.rmtree(download, ignore_errors=True)
    os.makedirs(download)
    apt_options = private_apt(work, suite, arch)
    print("lab: fetching Debian %s's %s kernel package (once, into %s)" % (suite, arch, work), flush=True)
    deb = _download(machine["kernel"], download, apt_options)
    unpacked = _unpack(deb, download, ["./boot/vmlinuz-*", "*/modules.builtin"])
    images = glob.glob(os.path.join(download, "boot", "vmlinuz-*"))
    if unpacked or not images:
        raise Missing("no kernel image in %s: %s" % (deb, unpacked or "not in the package"))
    if machine["busybox"]:
        # The machine's own release's busybox, whichever the kernel's: the
        # guest's userland stays the same.
        busybox_deb = _download(machine["busybox"], download)
        unpacked = _unpack(busybox_deb, download, ["./bin/busybox"])
        if unpacked:
            raise Missing("no busybox in %s: %s" % (busybox_deb, unpacked))
        shutil.copy(os.path.join(download, "bin", "busybox"), busybox)
    _keep_modules(deb, download, module_dir, modules)
    if arch == "amd64":
        image = _vmlinux(images[0])
    else:
        with open(images[0], "rb") as f:
            image = f.read()
    with open(kernel + ".download", "wb") as f:
        f.write(image)
    os.rename(kernel + ".download", kernel)
    with open(os.path.join(work, PACKAGE_FILE), "w") as f:
        f.write("%s (for %s)\n" % (_package_and_version(deb), machine["kernel"]))
    shutil.rmtree(download)
    shutil.rmtree(os.path.join(work, "apt"), ignore_errors=True)  # its lists are tens of MB
    return kernel, busybox


def module_depends(path):
    """The modules (file names without .ko) that the module file at `path`
    needs loaded before it: the depends= of its .modinfo section, read from
    the ELF file (32 or 64 bits, either byte order)."""
    with open(path, "rb") as f:
        elf = f.read()
    if not elf.startswith(b"\x7fELF"):
        raise Missing("%s is no ELF module (a compressed one?)" % path)
    wide = elf[4] == 2
    order = "<" if elf[5] == 1 else ">"
    if wide:
        (section_table,) = struct.unpack_from(order + "Q", elf, 0x28)
        entry_size, count, names_index = struct.unpack_from(order + "HHH", elf, 0x3A)
        header = order + "IIQQQQ"
    else:
        (section_table,) = struct.unpack_from(order + "I", elf, 0x20)
        entry_size, count, names_index = struct.unpack_from(order + "HHH", elf, 0x2E)
        header = order + "IIIIII"
    sections = [struct.unpack_from(header, elf, section_table + i * entry_size) for i in range(count)]
    names_at = sections[names_index][4]
    for name, _, _, _, offset, size in sections:
        if elf[names_at + name:elf.index(b"\0", names_at + name)] == b".modinfo":
            for field in elf[offset:offset + size].split(b"\0"):
                if field.startswith(b"depends="):
                    return [word for word in field[8:].decode().split(",") if word]
            return []
    raise Missing("%s has no .modinfo section" % path)


def builtin_modules(module_dir):
    """The modules built into the kernel whose modules `module_dir` keeps."""
    try:
        with open(os.path.join(module_dir, BUILTIN_FILE)) as f:
            return set(f.read().split())
    except FileNotFoundError:
        return set()  # kept before the built-in names were: all its modules are files


def _modules_lacking(directory, modules):
    """Of `modules` and what they depend on, the ones that are neither a
    module file in `directory` nor built into the kernel."""
    builtin = builtin_modules(directory)
    lacking, seen, pending = [], set(), list(modules)
    while pending:
        name = pending.pop()
        if name in seen or name in builtin:
            continue
        seen.add(name)
        path = os.path.join(directory, name + ".ko")
        if os.path.exists(path):
            pending += module_depends(path)
        else:
            lacking.append(name)
    return lacking


# A module file as the packages keep it: plain (5.10, 6.1) or xz-compressed
# (6.12).
MODULE_ENDINGS = (".ko", ".ko.xz")


def _keep_module(path, staging):
    """Copies the module file at `path` into `staging` as a plain .ko,
    unpacking an xz-compressed one."""
    name = os.path.basename(path)
    if name.endswith(".ko"):
        shutil.copy(path, os.path.join(staging, name))
    elif name.endswith(".ko.xz"):
        with lzma.open(path) as packed, open(os.path.join(staging, name[:-3]), "wb") as plain:
            shutil.copyfileobj(packed, plain)


def _keep_modules(deb, download, module_dir, modules):
    """Keeps `modules` and what they depend on, unpacked from `deb` as the
    modules found so far name them, and the names of the built-in ones."""
    builtin = set()
    for path in glob.glob(os.path.join(download, "lib", "modules", "*", "modules.builtin")) + glob.glob(
            os.path.join(download, "usr", "lib", "modules", "*", "modules.builtin")):
        with open(path) as f:
            builtin |= {os.path.basename(line.strip())[:-3] for line in f if line.strip().endswith(".ko")}
    staging = os.path.join(download, "kept")
    os.makedirs(staging)
    with open(os.path.join(staging, BUILTIN_FILE), "w") as f:
        f.write("".join(name + "\n" for name in sorted(builtin)))
    lacking = _modules_lacking(staging, modules)
    while lacking:
        # One pass per ending: tar fails a pass in which a name is not found.
        unpacked = "; ".join(_unpack(deb, download, ["*/%s%s" % (name, ending) for name in lacking])
                             for ending in MODULE_ENDINGS)
        for top in ("lib", "usr"):
            for directory, _, names in os.walk(os.path.join(download, top)):
                for name in names:
                    _keep_module(os.path.join(directory, name), staging)
        still_lacking = _modules_lacking(staging, modules)
        not_found = [name for name in lacking if name in still_lacking]
        if not_found:
            raise Missing("the kernel package lacks the modules %s (%s)"
                          % (" ".join(not_found), unpacked or "not under lib/modules nor usr/lib/modules"))
        lacking = still_lacking
    shutil.rmtree(module_dir, ignore_errors=True)
    shutil.copytree(staging, module_dir)


# The x86 kernel's compressions in Debian's packages: xz (5.10, 6.1), which
# Python's lzma unpacks, and zstd (6.12), which the zstd program does.
XZ_MAGIC, ZSTD_MAGIC = b"\xfd7zXZ\x00", b"\x28\xb5\x2f\xfd"


def _vmlinux(vmlinuz):
    """The ELF kernel inside an x86 bzImage: its payload, where the boot
    header (at 0x248) says, unpacked."""
    with open(vmlinuz, "rb") as f:
        image = f.read()
    setup_sectors = image[0x1F1] or 4
    offset, length = struct.unpack_from("<II", image, 0x248)
    payload = image[(setup_sectors + 1) * 512 + offset:][:length]
    if payload.startswith(XZ_MAGIC):
        elf = lzma.LZMADecompressor(format=lzma.FORMAT_XZ).decompress(payload)
    elif payload.startswith(ZSTD_MAGIC):
        if shutil.which("zstd") is None:
            raise Missing("the kernel image is zstd-compressed and zstd is not installed (zstd)")
        # The payload ends with the kernel's size, which zstd reads as a
        # stray frame: its status is not the judge, the ELF header is.
        elf = subprocess.run(["zstd", "-dcq"], input=payload, capture_output=True).stdout
    else:
        raise Missing("kernel image is neither xz- nor zstd-compressed")
    if not elf.startswith(b"\x7fELF"):
        raise Missing("kernel image holds no ELF kernel")
    return elf
