#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""The manual page's web copy, doc/pinpeek.1.md, is what doc/web_copy.py
makes of doc/pinpeek.1 now: a page changed without its copy made again
fails here. And what the copy makes of the page's parts reads as meant: a
fixture page's option list, example and link.

Usage: manual_web_copy.py SOURCE_DIR
"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

from pinpeek_harness import checkout_argument, require, run_checks

SOURCE_DIR = None  # the checkout, from the command line

FIXTURE_PAGE = r""".TH FIXTURE 1 "2026-12-22" "fixture @PROJECT_VERSION@"
.SH OPTIONS
.TP
.BI COM n :
selects the port.
.SH EXAMPLES
.RS
.EX
@echo off
if errorlevel 1 echo asserted
.EE
.RE
See
.UR BENCHMARKS.md#a-run
the figures
.UE .
"""

FIXTURE_COPY_HAS = ["## OPTIONS\n", "- **COM*n*:**: selects the port.\n",
                    "``` bat\n@echo off\nif errorlevel 1 echo asserted\n```\n",
                    "[the figures](../BENCHMARKS.md#a-run)"]


def web_copy(page):
    """What doc/web_copy.py makes of PAGE."""
    folder = tempfile.mkdtemp(prefix="pinpeek web copy's com ")
    try:
        output = os.path.join(folder, "copy.md")
        subprocess.run([sys.executable, os.path.join(SOURCE_DIR, "doc", "web_copy.py"), "--page", page,
                        "--output", output], check=True)
        with open(output, encoding="utf-8") as f:
            return f.read()
    finally:
        shutil.rmtree(folder)


class WebCopy(unittest.TestCase):
    def setUp(self):
        require(shutil.which("pandoc"), "pandoc is not installed (apt-get install pandoc)")

    def test_the_committed_copy_is_made_from_the_page(self):
        with open(os.path.join(SOURCE_DIR, "doc", "pinpeek.1.md"), encoding="utf-8") as f:
            committed = f.read()
        made = web_copy(os.path.join(SOURCE_DIR, "doc", "pinpeek.1"))
        self.assertEqual(made, committed,
                         "doc/pinpeek.1.md is stale: run doc/web_copy.py and commit what it writes")

    def test_the_page_reads_as_markdown(self):
        folder = tempfile.mkdtemp(prefix="pinpeek web copy's com ")
        self.addCleanup(shutil.rmtree, folder)
        page = os.path.join(folder, "fixture.1")
        with open(page, "w", encoding="utf-8") as f:
            f.write(FIXTURE_PAGE)
        made = web_copy(page)
        self.assertTrue(made.startswith("# "), made)
        self.assertEqual(made.count("\n# "), 0, "one top heading:\n" + made)
        for piece in FIXTURE_COPY_HAS:
            self.assertIn(piece, made)
        self.assertNotIn(" \n", made, "no trailing spaces")


if __name__ == "__main__":
    SOURCE_DIR = checkout_argument(__doc__)
    run_checks()
