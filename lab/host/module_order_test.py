#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""The USB guest's modules load in dependency order on every kernel: the
lab reads what each module needs from the module file's .modinfo (32- or
64-bit ELF; Debian's kernel packages carry no modules.dep), puts each
module after what it needs, and leaves out one built into the kernel; the
kernel cache counts a module's dependencies as part of it. Every kernel's
package form is kept alike (6.12's .ko.xz unpacked), and another release's
packages come from the machine's own archives, main suite only.

Module files here are small ELF files of a .modinfo section and the section
names, as a kernel build writes them.

Usage: module_order_test.py
"""

import sys

sys.dont_write_bytecode = True  # no __pycache__ in the checkout

import lzma  # noqa: E402
import os  # noqa: E402
import shutil  # noqa: E402
import struct  # noqa: E402
import tempfile  # noqa: E402
import unittest  # noqa: E402

# Beside this file, so imported as the script's neighbours.
import kernel_package  # noqa: E402
import usb_module_list  # noqa: E402
from failures import Failed  # noqa: E402


def write_module(path, depends, wide):
    """A module file whose .modinfo says `depends` (names), as a 64-bit
    (`wide`) or 32-bit little-endian ELF relocatable file."""
    modinfo = b"license=GPL\0depends=" + ",".join(depends).encode() + b"\0name=lab_fixture\0vermagic=6.1\0"
    names = b"\0.modinfo\0.shstrtab\0"
    if wide:
        ident, header, section = b"\x7fELF\x02\x01\x01" + bytes(9), "<HHIQQQIHHHHHH", "<IIQQQQIIQQ"
    else:
        ident, header, section = b"\x7fELF\x01\x01\x01" + bytes(9), "<HHIIIIIHHHHHH", "<IIIIIIIIII"
    header_size = len(ident) + struct.calcsize(header)
    section_size = struct.calcsize(section)
    modinfo_at = header_size
    names_at = modinfo_at + len(modinfo)
    sections_at = names_at + len(names)
    elf = ident + struct.pack(header, 1, 183 if wide else 40, 1, 0, 0, sections_at, 0, header_size, 0, 0,
                              section_size, 3, 2)
    elf += modinfo + names
    elf += bytes(section_size)  # the null section
    elf += struct.pack(section, 1, 1, 2, 0, modinfo_at, len(modinfo), 0, 0, 1, 0)  # .modinfo, PROGBITS
    elf += struct.pack(section, 10, 3, 0, 0, names_at, len(names), 0, 0, 1, 0)  # .shstrtab, STRTAB
    with open(path, "wb") as f:
        f.write(elf)


class Kernel:
    """A kernel's kept modules: {name: depends} as module files, the
    built-in names, and a module list in lab/rig/chips/usb_modules.txt's form."""

    def __init__(self, directory, modules, builtin=(), wide=True):
        self.module_dir = os.path.join(directory, "modules")
        os.makedirs(self.module_dir)
        for name, depends in modules.items():
            write_module(os.path.join(self.module_dir, name + ".ko"), depends, wide)
        if builtin:
            with open(os.path.join(self.module_dir, kernel_package.BUILTIN_FILE), "w") as f:
                f.write("".join(name + "\n" for name in builtin))
        self.list_path = os.path.join(directory, "usb_modules.txt")

    def guest_list(self, list_text):
        with open(self.list_path, "w") as f:
            f.write(list_text)
        text, order = usb_module_list.guest_usb_module_list(self.module_dir, self.list_path)
        return text.decode(), order


# Each case: the kernel's modules {name: depends}, its built-in modules, the
# list, and the list the guest must get.
CASES = {
    "in order already: kept as listed, with comments dropped and parameters kept": (
        {"usbcore": [], "dummy_hcd": ["usbcore"], "ftdi_sio": ["usbcore"]}, [],
        "# a comment\ndrivers usbcore\ndrivers ftdi_sio\n\ngadgets dummy_hcd is_high_speed=1\n",
        "drivers usbcore\ndrivers ftdi_sio\ngadgets dummy_hcd is_high_speed=1\n"),
    "a dependency listed after its module: loaded before it, at its stage, with its parameters": (
        {"usb-common": [], "usbcore": ["usb-common"], "usbserial": ["usbcore", "usb-common"]}, [],
        "drivers usbserial\ndrivers usbcore autosuspend=-1\ngadgets usb-common\n",
        "drivers usb-common\ndrivers usbcore autosuspend=-1\ndrivers usbserial\n"),
    "a dependency the list does not name: loaded before the first module that needs it": (
        {"xhci-hcd": ["usbcore"], "xhci-pci": ["xhci-hcd", "xhci-pci-renesas"], "xhci-pci-renesas": [],
         "usbcore": []},
        [], "drivers usbcore\nqemu-device xhci-hcd\nqemu-device xhci-pci\n",
        "drivers usbcore\nqemu-device xhci-hcd\nqemu-device xhci-pci-renesas\nqemu-device xhci-pci\n"),
    "a module built into the kernel (armhf's usb-common): left out": (
        {"usbcore": [], "udc-core": []}, ["usb-common", "serial_core"],
        "drivers usb-common\ndrivers usbcore\ngadgets udc-core\n",
        "drivers usbcore\ngadgets udc-core\n"),
}


class GuestModuleList(unittest.TestCase):

    def test_cases(self):
        for wide in (True, False):
            for name, (modules, builtin, list_text, expected) in CASES.items():
                with self.subTest("%d-bit modules: %s" % (64 if wide else 32, name)), \
                        tempfile.TemporaryDirectory() as directory:
                    kernel = Kernel(directory, modules, builtin, wide)
                    text, order = kernel.guest_list(list_text)
                    self.assertEqual(text, expected)
                    self.assertEqual(order, [line.split()[1] for line in expected.splitlines()])

    def test_modules_that_need_each_other_are_refused(self):
        with tempfile.TemporaryDirectory() as directory:
            kernel = Kernel(directory, {"first": ["second"], "second": ["first"]})
            with self.assertRaisesRegex(Failed, "depend on each other"):
                kernel.guest_list("drivers first\n")

    def test_the_lab_list_names_stage_and_module_on_each_line(self):
        lines = usb_module_list.usb_module_lines()
        self.assertTrue(lines)
        for stage, name, _ in lines:
            self.assertTrue(stage and name and not name.endswith(".ko"), (stage, name))


class KernelCache(unittest.TestCase):
    """A kept kernel lacks a module until the module and every module it
    needs are there as files or built in; then it is not fetched again."""

    def test_a_dependency_is_part_of_its_module(self):
        with tempfile.TemporaryDirectory() as directory:
            kernel = Kernel(directory, {"usbserial": ["usbcore"], "ftdi_sio": ["usbserial", "usbcore"]})
            self.assertEqual(kernel_package._modules_lacking(kernel.module_dir, ["ftdi_sio"]), ["usbcore"])
            write_module(os.path.join(kernel.module_dir, "usbcore.ko"), ["usb-common"], True)
            self.assertEqual(kernel_package._modules_lacking(kernel.module_dir, ["ftdi_sio"]), ["usb-common"])
            with open(os.path.join(kernel.module_dir, kernel_package.BUILTIN_FILE), "w") as f:
                f.write("usb-common\n")
            self.assertEqual(kernel_package._modules_lacking(kernel.module_dir, ["ftdi_sio", "usb-common"]), [])



class PackageForms(unittest.TestCase):
    """Each kernel's package keeps its modules its own way; the lab keeps
    them all as plain .ko files, and finds another release's packages in
    the machine's own archives."""

    def test_every_form_of_module_is_kept_plain(self):
        for name, packed in (("plain, as 5.10 and 6.1 keep them", False), ("xz, as 6.12 keeps them", True)):
            with self.subTest(name), tempfile.TemporaryDirectory() as directory:
                plain = os.path.join(directory, "usbserial.ko")
                write_module(plain, ["usbcore"], True)
                found = os.path.join(directory, "found")
                os.makedirs(found)
                if packed:
                    with open(plain, "rb") as f, lzma.open(os.path.join(found, "usbserial.ko.xz"), "wb") as g:
                        shutil.copyfileobj(f, g)
                else:
                    shutil.copy(plain, found)
                with open(os.path.join(found, "modules.order"), "w") as f:
                    f.write("kernel/drivers/usb/serial/usbserial.ko\n")
                staging = os.path.join(directory, "kept")
                os.makedirs(staging)
                for entry in os.listdir(found):
                    kernel_package._keep_module(os.path.join(found, entry), staging)
                self.assertEqual(os.listdir(staging), ["usbserial.ko"])
                self.assertEqual(kernel_package.module_depends(os.path.join(staging, "usbserial.ko")), ["usbcore"])

    def test_another_release_comes_from_the_machine_s_main_archives(self):
        with tempfile.TemporaryDirectory() as directory:
            sources = os.path.join(directory, "debian.sources")
            with open(sources, "w") as f:
                f.write("Types: deb\nURIs: file:/srv/debian\nSuites: bookworm bookworm-updates\n"
                        "Components: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n\n"
                        "Types: deb\nURIs: file:/srv/debian-security\nSuites: bookworm-security\n"
                        "Components: main\n\n"
                        "Types: deb-src\nURIs: file:/srv/sources\nSuites: bookworm\nComponents: main\n")
            one_line = os.path.join(directory, "sources.list")
            with open(one_line, "w") as f:
                f.write("# a comment\ndeb [arch=amd64 signed-by=/etc/apt/mirror.gpg] file:/srv/mirror bookworm main\n"
                        "deb file:/srv/mirror bookworm-updates main\n")
            saved = kernel_package.SOURCE_FILES, kernel_package.SOURCE_LIST
            kernel_package.SOURCE_FILES, kernel_package.SOURCE_LIST = [sources], one_line
            try:
                archives = kernel_package._machine_archives("bookworm")
            finally:
                kernel_package.SOURCE_FILES, kernel_package.SOURCE_LIST = saved
            self.assertEqual(archives, [("file:/srv/debian", "/usr/share/keyrings/debian-archive-keyring.gpg"),
                                        ("file:/srv/mirror", "")])


if __name__ == "__main__":
    unittest.main(verbosity=2)
