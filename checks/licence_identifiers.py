#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Every source file of the project starts with the licence identifier
(`SPDX-License-Identifier: MIT`, after a shebang or a manual page's
preprocessor line). The files are the ones git tracks, or in a tree that is
no checkout every file but hidden ones and the build trees; each file is a
source or not by its type, and a file of a type this test does not know
fails it until it is sorted.

Usage: licence_identifiers.py SOURCE_DIR
"""

import os
import shutil
import subprocess
import tempfile
import unittest

from pinpeek_harness import checkout_argument, require, run_checks, tracked_files, walked_files

SOURCE_DIR = None  # the checkout, from the command line

# Which files are the project's sources, and so carry the licence identifier
# at their top: by file type. Files of the other known types take no comment
# (or are data); a file of any other type must be sorted into one of the two.
SOURCE_SUFFIXES = {".c", ".cc", ".h", ".py", ".sh", ".cmake", ".rc", ".1", ".jsonc"}
SOURCE_NAMES = {"CMakeLists.txt", ".gitignore", "lintian-overrides"}
OTHER_SUFFIXES = {".md", ".txt", ".json", ".svg"}
OTHER_NAMES = {"LICENSE", "changelog", "copyright", ".git"}
DATA_DIRS = {os.path.join("fuzz", "corpus")}


def source_files(root):
    """(sources, unsorted) relative paths below `root`: the files git
    tracks there, or in a tree that is no checkout every file but hidden
    ones and the build trees; data (the fuzzer's corpus) left out."""
    sources, unsorted = [], []
    listed = tracked_files(root)
    if listed is None:
        listed = walked_files(root)
    for path in sorted(listed):
        if any(path.startswith(data + os.sep) for data in DATA_DIRS):
            continue
        name = os.path.basename(path)
        # A template (pinpeek.rc.in) is of the type of what it makes.
        kind = name[:-3] if name.endswith(".in") else name
        suffix = os.path.splitext(kind)[1]
        with open(os.path.join(root, path), "rb") as f:
            shebang = f.read(2) == b"#!"
        if suffix in SOURCE_SUFFIXES or kind in SOURCE_NAMES or shebang:
            sources.append(path)
        elif suffix not in OTHER_SUFFIXES and kind not in OTHER_NAMES and suffix != ".pyc":
            unsorted.append(path)
    return sources, unsorted


class Licence(unittest.TestCase):
    def test_every_source_file_carries_the_identifier(self):
        sources, unsorted = source_files(SOURCE_DIR)
        self.assertIn(os.path.join("src", "pinpeek.cc"), sources)
        self.assertIn("CMakeLists.txt", sources)
        self.assertEqual(unsorted, [], "files of a type this test does not know: a source, or no comment?")
        lacking = []
        for path in sources:
            with open(os.path.join(SOURCE_DIR, path), encoding="utf-8", errors="replace") as f:
                lines = f.read().splitlines()[:2]
            # After a shebang, or a manual page's preprocessor line.
            if lines and (lines[0].startswith("#!") or lines[0].startswith("'\\\"")):
                lines = lines[1:]
            if not lines or "SPDX-License-Identifier: MIT" not in lines[0]:
                lacking.append(path)
        self.assertEqual(lacking, [], "without SPDX-License-Identifier: MIT at the top")


class LicenceFileList(unittest.TestCase):
    """What the licence check reads: a stray file (an editor's swap file, a
    log) in a checkout is none of the project's; a tracked file of an
    unknown type is reported."""

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="pinpeek licence's com ")
        self.addCleanup(shutil.rmtree, self.root)
        os.mkdir(os.path.join(self.root, "src"))
        for name in ("src/tool.cc", "notes.xyz"):
            with open(os.path.join(self.root, name), "w") as f:
                f.write("// SPDX-License-Identifier: MIT\n")
        for name in ("src/.tool.cc.swp", "build.log"):
            with open(os.path.join(self.root, name), "w") as f:
                f.write("stray\n")

    def git(self, *arguments):
        subprocess.run(["git", "-c", "user.name=t", "-c", "user.email=t@t"] + list(arguments),
                       cwd=self.root, check=True, capture_output=True)

    def test_a_checkout_is_read_from_git(self):
        require(shutil.which("git"), "git is not installed")
        self.git("init", "-q")
        self.git("add", "src/tool.cc")
        self.assertEqual(source_files(self.root), (["src/tool.cc"], []))
        self.git("add", "notes.xyz")
        self.assertEqual(source_files(self.root), (["src/tool.cc"], ["notes.xyz"]))

    def test_a_tree_without_git_skips_hidden_files(self):
        os.remove(os.path.join(self.root, "build.log"))
        self.assertEqual(source_files(self.root), (["src/tool.cc"], ["notes.xyz"]))


if __name__ == "__main__":
    SOURCE_DIR = checkout_argument(__doc__)
    run_checks()
