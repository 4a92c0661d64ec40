#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Reads pinpeek.exe back and checks what a Windows user gets: a 32-bit
console program that needs no DLL beyond Windows' own, with no build time
stamp (and stripped, in a release build), whose version information is the
version CMake's project() gives and holds every string of the resource file
the build made from src/pinpeek.rc.in.

Usage: windows_executable.py PINPEEK_EXE VERSION RESOURCE_FILE [--stripped] [unittest options]
"""

import os
import re
import sys
import unittest

try:
    import pefile
except ImportError:
    pefile = None

from pinpeek_harness import exit_missing

PINPEEK_EXE = None
VERSION = None
RESOURCE_FILE = None
STRIPPED = False


def resource_strings(path):
    """The language blocks of a VERSIONINFO resource file, each with its
    VALUE "name", "text" strings, and its Translation values."""
    tables, translations, block = {}, [], None
    with open(path, encoding="cp1252") as resource:
        for line in resource:
            opened = re.match(r'\s*BLOCK "([0-9A-Fa-f]{8})"', line)
            if opened:
                block = opened.group(1).encode()
                tables[block] = {}
            value = re.match(r'\s*VALUE "(\w+)", "(.*)"\s*$', line)
            if value and block is not None:
                tables[block][value.group(1).encode()] = value.group(2).encode("cp1252")
            translation = re.match(r'\s*VALUE "Translation", (0x[0-9A-Fa-f]+), (\d+)', line)
            if translation:
                translations.append("0x%04x 0x%04x" % (int(translation.group(1), 16),
                                                       int(translation.group(2))))
    return tables, translations


class WindowsExecutable(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.pe = pefile.PE(PINPEEK_EXE)

    def test_is_a_32_bit_console_program(self):
        self.assertEqual(self.pe.FILE_HEADER.Machine,
                         pefile.MACHINE_TYPE["IMAGE_FILE_MACHINE_I386"])
        self.assertEqual(self.pe.OPTIONAL_HEADER.Magic, pefile.OPTIONAL_HEADER_MAGIC_PE)
        self.assertEqual(self.pe.OPTIONAL_HEADER.Subsystem,
                         pefile.SUBSYSTEM_TYPE["IMAGE_SUBSYSTEM_WINDOWS_CUI"])

    def test_imports_only_windows_own_dlls(self):
        dlls = sorted(entry.dll.decode().lower() for entry in self.pe.DIRECTORY_ENTRY_IMPORT)
        self.assertEqual(dlls, ["kernel32.dll", "msvcrt.dll"])
        kernel32 = next(entry for entry in self.pe.DIRECTORY_ENTRY_IMPORT
                        if entry.dll.decode().lower() == "kernel32.dll")
        functions = {imported.name.decode() for imported in kernel32.imports if imported.name}
        self.assertLessEqual({"CreateFileA", "GetCommModemStatus", "WriteFile", "GetStdHandle"},
                             functions)

    def test_has_no_build_time_stamp(self):
        self.assertEqual(self.pe.FILE_HEADER.TimeDateStamp, 0)

    def test_is_stripped(self):
        if not STRIPPED:
            self.skipTest("not a release build")
        self.assertEqual(self.pe.FILE_HEADER.PointerToSymbolTable, 0)
        self.assertEqual(self.pe.FILE_HEADER.NumberOfSymbols, 0)

    def test_version_is_the_projects(self):
        parts = [int(part) for part in VERSION.split(".")]
        self.assertEqual(len(parts), 4, VERSION)
        most, least = (parts[0] << 16) | parts[1], (parts[2] << 16) | parts[3]
        fixed = self.pe.VS_FIXEDFILEINFO[0]
        self.assertEqual((fixed.FileVersionMS, fixed.FileVersionLS), (most, least))
        self.assertEqual((fixed.ProductVersionMS, fixed.ProductVersionLS), (most, least))
        strings = self.string_tables()[0]
        for table in strings.values():
            self.assertEqual(table[b"FileVersion"], VERSION.encode())
            self.assertEqual(table[b"ProductVersion"], VERSION.encode())

    def test_version_information_is_the_resource_files(self):
        tables, translations = self.string_tables()
        want_tables, want_translations = resource_strings(RESOURCE_FILE)
        self.assertTrue(want_tables and all(want_tables.values()), RESOURCE_FILE)
        self.assertEqual(tables, want_tables)
        self.assertEqual(translations, want_translations)

    def string_tables(self):
        tables, translations = {}, []
        for file_info in self.pe.FileInfo[0]:
            if file_info.Key == b"StringFileInfo":
                for table in file_info.StringTable:
                    tables[table.LangID] = dict(table.entries)
            elif file_info.Key == b"VarFileInfo":
                for var in file_info.Var:
                    translations.extend(var.entry.values())
        return tables, translations


def main():
    global PINPEEK_EXE, VERSION, RESOURCE_FILE, STRIPPED
    if len(sys.argv) < 4:
        sys.exit(__doc__)
    if pefile is None:
        exit_missing("python3-pefile is not installed")
    PINPEEK_EXE = os.path.abspath(sys.argv.pop(1))
    VERSION = sys.argv.pop(1)
    RESOURCE_FILE = sys.argv.pop(1)
    if "--stripped" in sys.argv:
        sys.argv.remove("--stripped")
        STRIPPED = True
    unittest.main(verbosity=2)


if __name__ == "__main__":
    main()
