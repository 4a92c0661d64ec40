#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""The documents' examples do what their text promises. Each batch example
(README.md's, the manual page's and the Windows readmes') runs under Wine's
cmd, each shell example (the manual page's, README.md's) under sh, with a
stand-in pinpeek that ends with 0, 1, 254 and 255 in turn, and must take the
branch meant for that status. Beside them: every source file carries the
project's licence identifier.

Usage: documents.py SOURCE_DIR                          (shell examples, licence)
       documents.py SOURCE_DIR --wine-prefix PREFIX_DIR (batch examples under Wine)
"""

import atexit
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

from pinpeek_harness import require, run_unittests

HERE = os.path.dirname(os.path.abspath(__file__))

SOURCE_DIR = None
WINE = None  # in the batch run: run(command, cwd, env) under Wine in the sandbox

# What each example's text promises: the line it shows per status of
# pinpeek, and for the shell example the status it ends with.
ENGLISH_BATCH = {0: "CTS not asserted", 1: "CTS asserted",
                 254: "COM3: cannot be read", 255: "COM3: cannot be read"}
GERMAN_BATCH = {0: "CTS nicht gesetzt", 1: "CTS gesetzt",
                254: "COM3: nicht lesbar", 255: "COM3: nicht lesbar"}
SHELL = {0: ("COM2: CTS not asserted", 0), 1: ("COM2: CTS asserted", 0),
         254: ("COM2: no modem status", 1), 255: ("COM2: cannot open", 1)}
PROMISES = {"README.md": ENGLISH_BATCH, "packaging/README.txt": ENGLISH_BATCH,
            "packaging/LIESMICH.txt": GERMAN_BATCH, "doc/pinpeek.1": ENGLISH_BATCH}
# Which examples each document holds, so that none goes missing unseen and
# none comes without its promise: (document, "branches" or "retry").
SHELL_EXAMPLES = [("README.md", "retry"), ("doc/pinpeek.1", "branches"), ("doc/pinpeek.1", "retry")]
BATCH_EXAMPLES = [("README.md", "branches"), ("README.md", "retry"), ("doc/pinpeek.1", "branches"),
                  ("doc/pinpeek.1", "retry"), ("packaging/LIESMICH.txt", "branches"),
                  ("packaging/README.txt", "branches")]

# The retry a script that polls a port from two places uses: one more run
# after a 255 (a run at the same instant holds the port), and none after
# any other status. statuses of the stand-in's calls -> (status the script
# goes on with, runs).
RETRIES = {(0,): (0, 1), (1,): (1, 1), (254,): (254, 1),
           (255, 1): (1, 2), (255, 0): (0, 2), (255, 255): (255, 2)}

# A stand-in pinpeek for sh, as the C one for Wine: statuses from
# STAND_IN_STATUSES, one per call, the last one for later calls.
SHELL_STAND_IN = """#!/bin/sh
echo "$*" >> calls.txt
calls=$(wc -l < calls.txt)
set -- $STAND_IN_STATUSES
while [ "$calls" -gt 1 ] && [ $# -gt 1 ]; do shift; calls=$((calls - 1)); done
exit "$1"
"""


def unroff(text):
    """The text of a manual page's example as a reader copies it."""
    for escape, plain in (("\\-", "-"), ("\\e", "\\"), ("\\[rs]", "\\"), ("\\&", "")):
        text = text.replace(escape, plain)
    return text


def examples():
    """(where, kind, text) of each example in the documents: kind "batch" or
    "shell"; a retry example is one without branches of its own."""
    found = []
    with open(os.path.join(SOURCE_DIR, "README.md"), encoding="utf-8") as f:
        readme = f.read()
    for language, block in re.findall(r"```(bat|sh)\n(.*?)```", readme, re.S):
        if language == "bat":
            found.append(("README.md", "batch", block))
        elif "$?" in block:
            found.append(("README.md", "shell", block))
    with open(os.path.join(SOURCE_DIR, "doc", "pinpeek.1"), encoding="utf-8") as f:
        page = f.read()
    for block in re.findall(r"\.EX\n(.*?)\.EE", page, re.S):
        block = unroff(block)
        if "errorlevel" in block:
            found.append(("doc/pinpeek.1", "batch", block))
        elif "$?" in block:
            found.append(("doc/pinpeek.1", "shell", block))
    for name in ("README.txt", "LIESMICH.txt"):
        with open(os.path.join(SOURCE_DIR, "packaging", name), encoding="cp1252") as f:
            lines = f.read().splitlines()
        # The indented block around the first errorlevel.
        middle = next(index for index, line in enumerate(lines) if "errorlevel" in line)
        start = middle
        while start > 0 and lines[start - 1].startswith("  "):
            start -= 1
        end = middle
        while end < len(lines) and lines[end].startswith("  "):
            end += 1
        block = "".join(line[2:] + "\n" for line in lines[start:end])
        found.append(("packaging/" + name, "batch", block))
    return found


def is_retry(text):
    return "goto " not in text and "case " not in text


class Stage:
    """A temporary folder holding an example and a stand-in pinpeek."""

    def __init__(self, stand_in_name, stand_in):
        self.dir = tempfile.mkdtemp(prefix="pinpeek-documents-")
        target = os.path.join(self.dir, stand_in_name)
        if isinstance(stand_in, bytes):
            with open(target, "wb") as f:
                f.write(stand_in)
        else:
            shutil.copy(stand_in, target)
        os.chmod(target, 0o755)

    def prepare(self, name, text):
        calls = os.path.join(self.dir, "calls.txt")
        if os.path.exists(calls):
            os.unlink(calls)
        batch = name.endswith(".cmd")
        with open(os.path.join(self.dir, name), "w", encoding="cp1252" if batch else "utf-8",
                  newline="\r\n" if batch else "\n") as f:
            f.write(text)

    def calls(self):
        """The stand-in's command lines, one per run."""
        try:
            with open(os.path.join(self.dir, "calls.txt")) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def close(self):
        shutil.rmtree(self.dir)


class ExampleTests(unittest.TestCase):
    kind = None
    expected = None

    def examples(self):
        return [(where, text) for where, kind, text in examples() if kind == self.kind]

    def test_every_document_has_its_examples(self):
        found = sorted((where, "retry" if is_retry(text) else "branches")
                       for where, text in self.examples())
        self.assertEqual(found, self.expected)

    def judge(self, where, text, run, status_line):
        """Runs the example once per status and compares what it shows with
        what its document promises; a retry example, once per sequence of
        statuses, with how many runs it made and the status it goes on with."""
        if is_retry(text):
            for statuses, (status, runs) in RETRIES.items():
                with self.subTest(where=where, statuses=statuses):
                    output, calls = run(text + status_line, statuses)
                    self.assertEqual((output, len(calls)), (["status %d" % status], runs),
                                     "%s's retry, pinpeek ending %s:\n%s" % (where, statuses, text))
            return
        for status in (0, 1, 254, 255):
            with self.subTest(where=where, status=status):
                output, calls = run(text, (status,))
                self.assertEqual(len(calls), 1, calls)
                expected = self.promise(where, status)
                self.assertEqual(output, expected,
                                 "%s's example, pinpeek ending %d:\n%s" % (where, status, text))


class ShellExamples(ExampleTests):
    kind = "shell"
    expected = SHELL_EXAMPLES

    def setUp(self):
        require(shutil.which("sh"), "sh is not installed")
        self.stage = Stage("pinpeek", SHELL_STAND_IN.encode())

    def tearDown(self):
        self.stage.close()

    def promise(self, where, status):
        line, exit_status = SHELL[status]
        return [line, "exit %d" % exit_status]

    def run_example(self, text, statuses):
        self.stage.prepare("example.sh", text)
        env = dict(os.environ, STAND_IN_STATUSES=" ".join(map(str, statuses)),
                   PATH=self.stage.dir + os.pathsep + os.environ.get("PATH", ""))
        result = subprocess.run(["sh", "example.sh"], cwd=self.stage.dir, env=env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=30)
        lines = result.stdout.splitlines()
        if not is_retry(text):
            lines.append("exit %d" % result.returncode)
        return lines, self.stage.calls()

    def test_shell_examples_take_the_promised_branch(self):
        for where, text in self.examples():
            self.judge(where, text, self.run_example, 'echo "status $s"\n')


class BatchExamples(ExampleTests):
    kind = "batch"
    expected = BATCH_EXAMPLES

    def setUp(self):
        self.stage = Stage("pinpeek.exe", stand_in_exe())

    def tearDown(self):
        self.stage.close()

    def promise(self, where, status):
        return [PROMISES[where][status]]

    def run_example(self, text, statuses):
        self.stage.prepare("example.cmd", text)
        result = WINE(["cmd", "/c", "example.cmd"], self.stage.dir,
                      {"STAND_IN_STATUSES": " ".join(map(str, statuses))})
        return result.stdout.decode("cp1252").splitlines(), self.stage.calls()

    def test_batch_examples_take_the_promised_branch(self):
        for where, text in self.examples():
            with self.subTest(where=where):
                self.assertEqual(text.splitlines()[0], "@echo off",
                                 "%s: a batch example starts with @echo off" % where)
            self.judge(where, text, self.run_example, "echo status %errorlevel%\n")


_stand_in_exe = None


def stand_in_exe():
    """pinpeek.exe's stand-in, built once with mingw-w64."""
    global _stand_in_exe
    if _stand_in_exe is None:
        compiler = shutil.which("i686-w64-mingw32-gcc")
        require(compiler, "no i686-w64-mingw32-gcc (apt-get install gcc-mingw-w64-i686)")
        folder = tempfile.mkdtemp(prefix="pinpeek-stand-in-")
        atexit.register(shutil.rmtree, folder, True)
        out = os.path.join(folder, "pinpeek.exe")
        subprocess.run([compiler, "-Os", "-static", "-o", out, os.path.join(HERE, "stand_in_pinpeek.c")],
                       check=True)
        _stand_in_exe = out
    return _stand_in_exe


def wine_in_sandbox(prefix_dir):
    """Restarts this script in the Wine tests' sandbox (a /dev without any
    host serial port, no COM port mapped) and returns run(command, cwd, env)
    for a Windows command line under Wine there."""
    from pinpeek_harness import enter_sandbox, exit_missing, wine
    missing = wine.missing()
    if missing:
        exit_missing(missing)
    enter_sandbox()
    prefix = wine.prepare_prefix(prefix_dir, {})
    subprocess.Popen(["wineserver", "-p"], env=prefix.env).wait()

    def run(command, cwd, env):
        return subprocess.run(["wine"] + command, cwd=cwd, env=dict(prefix.env, **env),
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL, timeout=120)
    return run


# Which files are the project's sources, and so carry the licence identifier
# at their top: by file type. Files of the other known types take no comment
# (or are data); a file of any other type must be sorted into one of the two.
SOURCE_SUFFIXES = {".c", ".cc", ".h", ".py", ".sh", ".cmake", ".rc", ".1", ".jsonc"}
SOURCE_NAMES = {"CMakeLists.txt", ".gitignore", "lintian-overrides"}
OTHER_SUFFIXES = {".md", ".txt", ".json", ".svg"}
OTHER_NAMES = {"LICENSE", "changelog", "copyright", ".git"}
DATA_DIRS = {os.path.join("fuzz", "corpus")}


def tracked_files(root):
    """The files git tracks in `root`, relative to it; None where git is
    missing or `root` is not the top of a checkout."""
    git = shutil.which("git")
    if git is None:
        return None
    try:
        top = subprocess.run([git, "-c", "safe.directory=*", "rev-parse", "--show-toplevel"], cwd=root,
                             capture_output=True, text=True, check=True).stdout.strip()
        if os.path.realpath(top) != os.path.realpath(root):
            return None
        listed = subprocess.run([git, "-c", "safe.directory=*", "ls-files", "-z"], cwd=root,
                                capture_output=True, check=True).stdout
    except (OSError, subprocess.CalledProcessError):
        return None
    names = [os.path.normpath(os.fsdecode(name)) for name in listed.split(b"\0") if name]
    # A file deleted but not yet committed is no longer there to read.
    return [name for name in names if os.path.isfile(os.path.join(root, name))]


def walked_files(root):
    """The files below `root`, relative to it, with hidden files and the
    build trees left out: for a tree that is no git checkout."""
    found = []
    for top, dirs, files in os.walk(root):
        relative = os.path.relpath(top, root)
        dirs[:] = sorted(d for d in dirs if not d.startswith(".") and d != "__pycache__"
                         and not (relative == "." and d.startswith("build"))
                         and not os.path.exists(os.path.join(top, d, "CMakeCache.txt")))
        found += [os.path.normpath(os.path.join(relative, name))
                  for name in sorted(files) if not name.startswith(".")]
    return found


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


def main():
    global SOURCE_DIR, WINE
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    if len(sys.argv) >= 4 and sys.argv[2] == "--wine-prefix":
        WINE = wine_in_sandbox(sys.argv[3])
        SOURCE_DIR = os.path.abspath(sys.argv[1])
        del sys.argv[1:4]
        cases = ["BatchExamples"]
    else:
        SOURCE_DIR = os.path.abspath(sys.argv.pop(1))
        cases = ["ShellExamples", "Licence", "LicenceFileList"]
    sys.exit(run_unittests(sys.argv[:1] + (sys.argv[1:] or cases)))


if __name__ == "__main__":
    main()
