#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Reads pinpeek.exe back and checks what a Windows user gets: a 32-bit
console program that needs no DLL beyond Windows' own, with its version
information in German, code page 1252.

Usage: windows_executable.py PINPEEK_EXE [unittest options]
"""

import os
import sys
import unittest

try:
    import pefile
except ImportError:
    pefile = None

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from probe_support import exit_missing  # noqa: E402

PINPEEK_EXE = None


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

    def test_is_stripped_and_has_no_build_time_stamp(self):
        self.assertEqual(self.pe.FILE_HEADER.PointerToSymbolTable, 0)
        self.assertEqual(self.pe.FILE_HEADER.NumberOfSymbols, 0)
        self.assertEqual(self.pe.FILE_HEADER.TimeDateStamp, 0)

    def test_version_information(self):
        fixed = self.pe.VS_FIXEDFILEINFO[0]
        self.assertEqual((fixed.FileVersionMS, fixed.FileVersionLS), (0x00010000, 0))
        self.assertEqual((fixed.ProductVersionMS, fixed.ProductVersionLS), (0x00010000, 0))
        tables = {}
        translations = []
        for file_info in self.pe.FileInfo[0]:
            if file_info.Key == b"StringFileInfo":
                for table in file_info.StringTable:
                    tables[table.LangID] = table.entries
            elif file_info.Key == b"VarFileInfo":
                for var in file_info.Var:
                    translations.extend(var.entry.values())
        self.assertEqual(list(tables), [b"040704E4"])
        strings = tables[b"040704E4"]
        self.assertEqual(strings[b"FileVersion"], b"1.0.0.0")
        self.assertEqual(strings[b"ProductVersion"], b"1.0.0.0")
        self.assertEqual(strings[b"OriginalFilename"], b"pinpeek.exe")
        self.assertEqual(strings[b"Comments"], b"pinpeek comnr [/n]")
        self.assertEqual(strings[b"InternalName"], b"pinpeek")
        self.assertEqual(strings[b"ProductName"], b"pinpeek")
        self.assertTrue(strings[b"FileDescription"])
        self.assertEqual(translations, ["0x0407 0x04e4"])


def main():
    global PINPEEK_EXE
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    if pefile is None:
        exit_missing("python3-pefile is not installed")
    PINPEEK_EXE = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)


if __name__ == "__main__":
    main()
