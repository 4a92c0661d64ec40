#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""The examples the documents give can be copied as they stand: every batch
example (README.md's, the manual page's and the Windows readmes') has a
label for each of its gotos.

Usage: documents.py SOURCE_DIR
"""

import os
import re
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from probe_support import run_unittests  # noqa: E402

SOURCE_DIR = None


def batch_examples():
    """(where, lines) of each batch example in the documents."""
    examples = []
    with open(os.path.join(SOURCE_DIR, "README.md"), encoding="utf-8") as f:
        for block in re.findall(r"```bat\n(.*?)```", f.read(), re.S):
            examples.append(("README.md", block.splitlines()))
    with open(os.path.join(SOURCE_DIR, "doc", "pinpeek.1"), encoding="utf-8") as f:
        page = f.read()
    for block in re.findall(r"\.EX\n(.*?)\.EE", page, re.S):
        if "errorlevel" in block:
            examples.append(("doc/pinpeek.1", block.splitlines()))
    for name in ("README.txt", "LIESMICH.txt"):
        with open(os.path.join(SOURCE_DIR, "packaging", name), encoding="cp1252") as f:
            lines = f.read().splitlines()
        start = next(index for index, line in enumerate(lines) if "errorlevel" in line) - 1
        block = []
        for line in lines[start:]:
            if not line.startswith("  "):
                break
            block.append(line)
        examples.append(("packaging/" + name, block))
    return examples


class Documents(unittest.TestCase):
    def test_batch_examples_have_their_labels(self):
        examples = batch_examples()
        self.assertEqual(len(examples), 4)
        for where, lines in examples:
            with self.subTest(where=where):
                words = [line.strip().lower() for line in lines]
                targets = {re.search(r"goto (\w+)", word).group(1) for word in words if "goto " in word}
                labels = {word[1:] for word in words if word.startswith(":")}
                self.assertTrue(targets, lines)
                self.assertEqual(targets - labels - {"eof"}, set(), lines)


def main():
    global SOURCE_DIR
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    SOURCE_DIR = os.path.abspath(sys.argv.pop(1))
    sys.exit(run_unittests(sys.argv))


if __name__ == "__main__":
    main()
