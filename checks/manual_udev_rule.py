#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""The manual page's udev rule, as the page shows it (the example under
"One number for one adapter"), is one that udev takes: `udevadm test` reads
it from a rules folder of its own, in a mount namespace whose /dev, /run
and rules folders are private tmpfs, and reports nothing about it, while it
does report a fault put into it (a misspelt key). And the link the rule
makes is one the tool opens under the number the page names.

Usage: manual_udev_rule.py PATH_TO_PINPEEK SOURCE_DIR [unittest options]
"""

import os
import re
import shutil
import subprocess
import unittest

from pinpeek_harness import (STATUS_READ_FAILED_LINE, PseudoTerminal, checkout_argument,
                             enter_sandbox, exit_missing, make_private_dev, mount_tmpfs,
                             run_checks, take_argument, unshare_mounts)

PINPEEK = None     # set from the command line
SOURCE_DIR = None
MANUAL = "doc/pinpeek.1"
SECTION = ".SS One number for one adapter, on Linux"
# Where udev reads rules from; the first one is where the rule goes.
RULES_FOLDERS = ("/etc/udev/rules.d", "/run/udev/rules.d", "/usr/lib/udev/rules.d",
                 "/usr/local/lib/udev/rules.d")
RULES_FILE = "/etc/udev/rules.d/70-pinpeek.rules"
# A device that every Linux machine has and no tty rule matches: the
# run only has to read the rules.
DEVICE = "/sys/devices/virtual/mem/null"


def unroff(line):
    return line.replace("\\e", "\\").replace("\\-", "-")


def manual_rule():
    """The lines of the page's example rule: the example block of the
    section that holds a SYMLINK."""
    with open(os.path.join(SOURCE_DIR, MANUAL), encoding="utf-8") as page:
        lines = page.read().splitlines()
    start = lines.index(SECTION)
    end = next(index for index in range(start + 1, len(lines)) if lines[index].startswith((".SS", ".SH")))
    blocks, block = [], None
    for line in lines[start:end]:
        if line == ".EX":
            block = []
        elif line == ".EE":
            blocks.append(block)
            block = None
        elif block is not None:
            block.append(unroff(line))
    rules = [block for block in blocks if any("SYMLINK" in line for line in block)]
    if len(rules) != 1:
        raise AssertionError("%s: %d example rules under %r, not 1" % (MANUAL, len(rules), SECTION))
    return rules[0]


def private_rules(rule_text):
    """Before udevadm runs: its own mounts, every rules folder empty but
    for the rule, /run a tmpfs (udev's database), and a /dev that holds
    nothing of the machine's (udevadm test makes the links it would)."""
    unshare_mounts()
    mount_tmpfs("/run")
    for folder in RULES_FOLDERS:
        folder = os.path.realpath(folder)
        if folder.startswith("/run/"):
            os.makedirs(folder, exist_ok=True)
        elif os.path.isdir(folder):
            mount_tmpfs(folder)
    with open(RULES_FILE, "w", encoding="utf-8") as rules:
        rules.write(rule_text)
    make_private_dev({})


def udev_says(rule_text):
    """What `udevadm test` says about the rules file: (its exit status,
    the lines that name the file, less the one that says it is read)."""
    run = subprocess.run([UDEVADM, "test", DEVICE], stdin=subprocess.DEVNULL,
                         capture_output=True, text=True, timeout=60,
                         preexec_fn=lambda: private_rules(rule_text))
    said = [line for line in (run.stdout + run.stderr).splitlines()
            if os.path.basename(RULES_FILE) in line and not line.startswith("Reading rules file")]
    return run.returncode, said


UDEVADM = None


class ManualUdevRule(unittest.TestCase):
    def setUp(self):
        self.rule = manual_rule()

    def test_udev_takes_the_rule_silently(self):
        status, said = udev_says("\n".join(self.rule) + "\n")
        self.assertEqual((status, said), (0, []))

    def test_udev_reports_a_misspelt_key(self):
        # The fault the test is for: if udev read no rules from the folder,
        # it would be silent here too.
        text = "\n".join(self.rule) + "\n"
        self.assertIn("ATTRS{", text)
        status, said = udev_says(text.replace("ATTRS{", "ATRS{", 1))
        self.assertTrue(said, "udevadm test said nothing of a rule with ATRS")
        self.assertTrue(any("ATRS" in line for line in said), said)

    def test_the_rule_is_one_rule_for_one_interface(self):
        # Continued lines are one rule; a lost backslash would make the
        # rule's second line a rule of its own, which udev takes silently.
        self.assertTrue(all(line.endswith("\\") for line in self.rule[:-1]), self.rule)
        self.assertFalse(self.rule[-1].endswith("\\"), self.rule)
        joined = " ".join(line.rstrip("\\") for line in self.rule)
        self.assertRegex(joined, r'ATTRS\{serial\}=="[^"]+"')
        # A multi-port chip has one serial number: the rule names the port.
        self.assertRegex(joined, r'ENV\{ID_USB_INTERFACE_NUM\}=="\d\d"|ATTRS\{bInterfaceNumber\}=="\d\d"')

    def test_the_tool_opens_the_rule_s_link(self):
        # The link's name, as udev makes it below /dev, is one the tool
        # opens: the number after pinpeek/ reaches a pty placed there (no
        # modem lines: the status failure).
        joined = " ".join(self.rule)
        found = re.search(r'SYMLINK\+="(pinpeek/([1-9][0-9]*))"', joined)
        self.assertIsNotNone(found, joined)
        link, number = found.groups()
        port = PseudoTerminal()
        self.addCleanup(port.close)
        run = subprocess.run([PINPEEK, number], stdin=subprocess.DEVNULL, capture_output=True,
                             timeout=60, preexec_fn=lambda: (unshare_mounts(),
                                                              make_private_dev({link: port.path})))
        self.assertEqual((run.returncode, run.stdout, run.stderr), (254, STATUS_READ_FAILED_LINE, b""))


if __name__ == "__main__":
    PINPEEK = os.path.abspath(take_argument(__doc__))
    SOURCE_DIR = checkout_argument(__doc__)
    UDEVADM = shutil.which("udevadm") or shutil.which("udevadm", path="/usr/sbin:/sbin")
    if UDEVADM is None:
        exit_missing("udevadm is not installed (apt-get install udev)")
    enter_sandbox()
    run_checks()
