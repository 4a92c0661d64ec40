#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""The README's first command works on a fresh clone: the checkout is cloned
into a temporary folder whose path holds a space, an apostrophe and "com",
and `bash scripts/demo` runs there. It must end 0 and show pinpeek following
CTS on each of its three parts: the 8250 UART, the USB adapter and
pinpeek.exe under Wine. The clone holds what is committed, not the checkout's
uncommitted changes.

Usage: fresh_clone_demo.py SOURCE_DIR
"""

import os
import re
import shutil
import subprocess
import tempfile
import typing
import unittest

from pinpeek_harness import checkout_argument, cts_line, require, run_checks

SOURCE_DIR = None  # the checkout, from the command line

class Part(typing.NamedTuple):
    """What one part of the demo shows: the command the rig ran and the
    port's name (regular expressions), each with both states and their
    exit statuses."""
    name: str
    command: str
    port: str


# The USB adapter's number is the one the kernel gave it, among the lab's
# several gadgets: any of COM100-199, the same in the command and the line.
PARTS = (Part(name="the 8250 UART", command=r"pinpeek 2", port=r"COM2:"),
         Part(name="the USB adapter", command=r"pinpeek (?P<usb>1[0-9][0-9])", port=r"COM(?P=usb):"),
         Part(name="pinpeek.exe under Wine", command=r"wine pinpeek\.exe 2", port=r"COM2:"))


def git_checkout(directory):
    """Whether `directory` is the top of a git checkout."""
    if shutil.which("git") is None:
        return False
    result = subprocess.run(["git", "-c", "safe.directory=*", "-C", directory, "rev-parse",
                             "--show-toplevel"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    top = result.stdout.strip()
    return result.returncode == 0 and os.path.realpath(top) == os.path.realpath(directory)


def shown(output, command, port, state):
    """Whether the demo showed `command` reading CTS as `state`, with the
    matching exit status ("pinpeek 2" is not "wine pinpeek.exe 2")."""
    head, tail = cts_line(b"\0", state == 1).rstrip(b"\r\n").decode("cp1252").split("\0")
    pattern = r'(^|\s)%s: "%s%s%s"\s+exit status %d$' % (command, re.escape(head), port, re.escape(tail), state)
    return any(re.search(pattern, line.rstrip()) for line in output.splitlines())


class FreshCloneDemo(unittest.TestCase):
    def test_demo_shows_every_part(self):
        require(git_checkout(SOURCE_DIR), "%s is not a git checkout: nothing to clone" % SOURCE_DIR)
        work = tempfile.mkdtemp(prefix="pinpeek-demo-")
        try:
            clone = os.path.join(work, "it's a com clone", "pinpeek")
            os.makedirs(os.path.dirname(clone))
            subprocess.run(["git", "-c", "safe.directory=*", "clone", "--quiet", SOURCE_DIR, clone],
                           check=True)
            commit = subprocess.run(["git", "-C", clone, "log", "-1", "--format=%h %s"],
                                    stdout=subprocess.PIPE, text=True, check=True).stdout.strip()
            print("demo: a fresh clone of %s in %s" % (commit, clone), flush=True)
            demo = subprocess.run(["bash", "scripts/demo"], cwd=clone, stdin=subprocess.DEVNULL,
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=1500)
        finally:
            shutil.rmtree(work, ignore_errors=True)
        output = demo.stdout
        print(output, flush=True)
        self.assertEqual(demo.returncode, 0, "bash scripts/demo ended %d on a fresh clone" % demo.returncode)
        # A part the demo could not run (not root, say) it says it skipped.
        skipped = [line.strip() for line in output.splitlines() if "skip" in line.lower()]
        missing = ['%s (%s: its report on %s at 1 and at 0, with their statuses)' % (part.name, part.command, part.port)
                   for part in PARTS if not all(shown(output, part.command, part.port, state) for state in (1, 0))]
        if missing and skipped:
            require(False, "the demo skipped %s: %s" % (", ".join(missing), "; ".join(skipped)))
        self.assertEqual(missing, [], "parts the demo did not show")


if __name__ == "__main__":
    SOURCE_DIR = checkout_argument(__doc__)
    run_checks()
