#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""The documents' examples do what their text promises. Each batch example
(README.md's and the manual page's) runs under Wine's cmd, each shell
example under sh, with a stand-in pinpeek that ends with the statuses a
case gives it in turn, and must take the branch meant for each status. The
README's usage and exit statuses are the manual page's, the zip's readmes
point to the manual instead of holding a copy of it, the manual page's pins
are the wiring picture's, its source carries no version (the build adds
project()'s), every preset the documents name is one of
CMakePresets.json's, of the kind the command takes, and the CMake the
README names is the one the build requires.

Usage: documents.py SOURCE_DIR                          (shell examples, agreement)
       documents.py SOURCE_DIR --wine-prefix PREFIX_DIR (batch examples under Wine)
"""

import atexit
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

from pinpeek_harness import ENDINGS, require, run_unittests

HERE = os.path.dirname(os.path.abspath(__file__))

SOURCE_DIR = None
WINE = None  # in the batch run: run(command, cwd, env) under Wine in the sandbox

# The tool's statuses, from the table of its endings: every example is run
# at each of them.
STATUSES = sorted({ending.status for ending in ENDINGS})
# Any status an example has no branch of its own for.
FAILURE = "any other"

# What each example's text promises. The examples that branch on one run
# (the manual page's): the line shown per status of pinpeek, and for the
# shell example the status it ends with.
ENGLISH_BATCH = {0: "CTS not asserted", 1: "CTS asserted", FAILURE: "COM3: cannot be read"}
SHELL = {0: ("COM2: CTS not asserted", 0), 1: ("COM2: CTS asserted", 0),
         254: ("COM2: no modem status", 1), FAILURE: ("COM2: cannot open", 1)}
# The README's batch example, one reading by its status.
README_BATCH = {0: "COM3: open", 1: "COM3: closed", FAILURE: "COM3: cannot be read"}


def promised(promises, status):
    return promises.get(status, promises[FAILURE])
# Which examples each document holds, so that none goes missing unseen and
# none comes without its promise: (document, kind).
SHELL_EXAMPLES = [("README.md", "wait"), ("doc/pinpeek.1", "branches"), ("doc/pinpeek.1", "retry"),
                  ("doc/pinpeek.1", "turns")]
BATCH_EXAMPLES = [("README.md", "status"), ("doc/pinpeek.1", "branches"), ("doc/pinpeek.1", "retry")]

# The retry a script that polls a port from two places uses: one more run
# after a 255 (a run at the same instant holds the port), and none after
# any other status. statuses of the stand-in's calls -> (status the script
# goes on with, runs).
RETRIES = {**{(status,): (status, 1) for status in STATUSES if status != 255},
           (255, 1): (1, 2), (255, 0): (0, 2), (255, 255): (255, 2)}

# The README's shell example waits for the contact to close: it polls while
# pinpeek ends 0, sleeping between runs, and gives up on a failure.
# statuses -> (what it shows, its exit status, runs).
WAITS = {(1,): (["COM2: closed"], 0, 1), (0, 1): (["COM2: closed"], 0, 2),
         (0, 0, 1): (["COM2: closed"], 0, 3), (0, 255): (["COM2: cannot be read"], 1, 2),
         **{(status,): (["COM2: cannot be read"], 1, 1) for status in STATUSES if status > 1}}

# A stand-in pinpeek for sh, as the C one for Wine: statuses from
# STAND_IN_STATUSES, one per call, the last one for later calls.
SHELL_STAND_IN = """#!/bin/sh
echo "$*" >> calls.txt
calls=$(wc -l < calls.txt)
set -- $STAND_IN_STATUSES
while [ "$calls" -gt 1 ] && [ $# -gt 1 ]; do shift; calls=$((calls - 1)); done
exit "$1"
"""
# flock(1)'s, for the example of scripts that take turns: it records the
# lock file and runs the command, ending with its status, as flock does.
# (The lab's 8250 guest runs the same example with the real flock(1) in 8
# callers at once: lab/host/manual_example.py.)
FLOCK_STAND_IN = """#!/bin/sh
echo "$1" >> locks.txt
shift
"$@"
"""
# And sleep's, which only counts how often it was called.
SLEEP_STAND_IN = """#!/bin/sh
echo "$*" >> sleeps.txt
"""


def unroff(text):
    """The text of a manual page's example as a reader copies it."""
    for escape, plain in (("\\-", "-"), ("\\e", "\\"), ("\\[rs]", "\\"), ("\\&", "")):
        text = text.replace(escape, plain)
    return text


def read(*path):
    with open(os.path.join(SOURCE_DIR, *path), encoding="utf-8") as f:
        return f.read()


def examples():
    """(where, kind, text) of each example in the documents: kind "batch" or
    "shell"."""
    found = []
    for language, block in re.findall(r"```(bat|sh)\n(.*?)```", read("README.md"), re.S):
        if language == "bat":
            found.append(("README.md", "batch", block))
        elif "$?" in block:
            found.append(("README.md", "shell", block))
    for block in re.findall(r"\.EX\n(.*?)\.EE", read("doc", "pinpeek.1"), re.S):
        block = unroff(block)
        if "errorlevel" in block:
            found.append(("doc/pinpeek.1", "batch", block))
        elif "$?" in block:
            found.append(("doc/pinpeek.1", "shell", block))
    return found


def example_kind(text):
    """What an example does: waits in a loop, takes turns with other scripts
    under a lock, shows one reading by its status, branches on one run, or
    retries a run that found the port held."""
    if "while " in text:
        return "wait"
    if "flock " in text:
        return "turns"
    if "%errorlevel%" in text:
        return "status"
    if "goto " in text or "case " in text:
        return "branches"
    return "retry"


class Stage:
    """A temporary folder holding an example and a stand-in pinpeek."""

    def __init__(self, stand_ins):
        """stand_ins: {name: its bytes, or the path of a program to copy}."""
        self.dir = tempfile.mkdtemp(prefix="pinpeek-documents-")
        for name, stand_in in stand_ins.items():
            target = os.path.join(self.dir, name)
            if isinstance(stand_in, bytes):
                with open(target, "wb") as f:
                    f.write(stand_in)
            else:
                shutil.copy(stand_in, target)
            os.chmod(target, 0o755)

    def prepare(self, name, text):
        for record in ("calls.txt", "sleeps.txt", "locks.txt"):
            if os.path.exists(os.path.join(self.dir, record)):
                os.unlink(os.path.join(self.dir, record))
        batch = name.endswith(".cmd")
        with open(os.path.join(self.dir, name), "w", encoding="cp1252" if batch else "utf-8",
                  newline="\r\n" if batch else "\n") as f:
            f.write(text)

    def calls(self, record="calls.txt"):
        """The stand-in's command lines, one per run."""
        try:
            with open(os.path.join(self.dir, record)) as f:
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
        found = sorted((where, example_kind(text)) for where, text in self.examples())
        self.assertEqual(found, sorted(self.expected))

    def judge(self, where, text, run, status_line):
        """Runs the example as its kind asks and compares what it shows with
        what its document promises: a retry example, once per sequence of
        statuses, with how many runs it made and the status it goes on with;
        any other, once per status."""
        kind = example_kind(text)
        if kind == "turns":
            # One run under the lock, its status the one the script goes on
            # with; the lock on a file of the scripts' own, never the device,
            # which pinpeek locks itself (every run would then end 255).
            for status in STATUSES:
                with self.subTest(where=where, status=status):
                    output, calls = run(text + status_line, (status,))
                    locks = self.stage.calls("locks.txt")
                    self.assertEqual((output, len(calls), len(locks)), (["status %d" % status], 1, 1),
                                     "%s's example, pinpeek ending %d:\n%s" % (where, status, text))
                    self.assertFalse(locks[0].startswith("/dev/"), "%s locks the device: %s" % (where, text))
            return
        if kind == "retry":
            for statuses, (status, runs) in RETRIES.items():
                with self.subTest(where=where, statuses=statuses):
                    output, calls = run(text + status_line, statuses)
                    self.assertEqual((output, len(calls)), (["status %d" % status], runs),
                                     "%s's retry, pinpeek ending %s:\n%s" % (where, statuses, text))
            return
        for status in STATUSES:
            with self.subTest(where=where, status=status):
                output, calls = run(text, (status,))
                self.assertEqual(len(calls), 1, calls)
                expected = self.promise(where, kind, status)
                self.assertEqual(output, expected,
                                 "%s's example, pinpeek ending %d:\n%s" % (where, status, text))


class ShellExamples(ExampleTests):
    kind = "shell"
    expected = SHELL_EXAMPLES

    def setUp(self):
        require(shutil.which("sh"), "sh is not installed")
        self.stage = Stage({"pinpeek": SHELL_STAND_IN.encode(), "sleep": SLEEP_STAND_IN.encode(),
                            "flock": FLOCK_STAND_IN.encode()})

    def tearDown(self):
        self.stage.close()

    def promise(self, where, kind, status):
        line, exit_status = promised(SHELL, status)
        return [line, "exit %d" % exit_status]

    def run_example(self, text, statuses):
        self.stage.prepare("example.sh", text)
        env = dict(os.environ, STAND_IN_STATUSES=" ".join(map(str, statuses)),
                   PATH=self.stage.dir + os.pathsep + os.environ.get("PATH", ""))
        result = subprocess.run(["sh", "example.sh"], cwd=self.stage.dir, env=env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=30)
        lines = result.stdout.splitlines()
        if example_kind(text) not in ("retry", "turns"):
            lines.append("exit %d" % result.returncode)
        return lines, self.stage.calls()

    def test_shell_examples_take_the_promised_branch(self):
        for where, text in self.examples():
            if example_kind(text) == "wait":
                continue
            self.judge(where, text, self.run_example, 'echo "status $s"\n')

    def test_the_wait_polls_until_the_contact_closes(self):
        waits = [(where, text) for where, text in self.examples() if example_kind(text) == "wait"]
        self.assertTrue(waits)
        for where, text in waits:
            for statuses, (shown, exit_status, runs) in WAITS.items():
                with self.subTest(where=where, statuses=statuses):
                    output, calls = self.run_example(text, statuses)
                    sleeps = self.stage.calls("sleeps.txt")
                    self.assertEqual((output, len(calls), len(sleeps)),
                                     (shown + ["exit %d" % exit_status], runs, runs - 1),
                                     "%s's example, pinpeek ending %s:\n%s" % (where, statuses, text))


class BatchExamples(ExampleTests):
    kind = "batch"
    expected = BATCH_EXAMPLES

    def setUp(self):
        self.stage = Stage({"pinpeek.exe": stand_in_exe()})

    def tearDown(self):
        self.stage.close()

    def promise(self, where, kind, status):
        return [promised(README_BATCH if kind == "status" else ENGLISH_BATCH, status)]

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


def synopsis(page):
    """The manual page's SYNOPSIS as the reader sees it: "pinpeek [comnr] [/n]"."""
    section = re.search(r"^\.SH SYNOPSIS\n(.*?)^\.SH ", page, re.S | re.M).group(1)
    words = []
    for line in section.splitlines():
        macro, _, rest = line.partition(" ")
        # .RI, .RB and the like alternate fonts and join their arguments.
        words.append("".join(rest.split()) if len(macro) == 3 else rest)
    return " ".join(words)


def exit_statuses(page):
    """{status: its first sentence} from the manual page's EXIT STATUS."""
    section = re.search(r"^\.SH EXIT STATUS\n(.*?)^\.(PP|SH)", page, re.S | re.M).group(1)
    return {status: text.split("\n")[0] for status, text in re.findall(r"^\.B (\d+)\n(.*?)(?=^\.TP|\Z)",
                                                                        section, re.S | re.M)}


def manual_pins(page):
    """{connector: {line: pin}} from the manual page's table of pins."""
    table = re.search(r"^The pins, .*?\n\.TS\n.*?\.\n(.*?)^\.TE", page, re.S | re.M).group(1)
    rows = [unroff(line).split("\t") for line in table.splitlines() if "\t" in line]
    lines = [re.sub(r"\\f[BRIP]", "", cell) for cell in rows[0][1:]]
    return {row[0]: dict(zip(lines, row[1:])) for row in rows[1:]}


def picture_pins(svg):
    """{connector: {line: pin}} of the RS-232 connectors the wiring picture
    draws, from its labels ("CTS 8", "or DTR 4")."""
    texts = [re.sub(r"<[^>]+>", "", text) for text in re.findall(r"<text\b.*?</text>", svg, re.S)]
    pins, connector = {}, None
    for text in texts:
        heading = re.match(r"^(DE-9|DB-25) serial port$", text)
        if heading:
            connector = heading.group(1) + " port"
            pins[connector] = {}
        elif text == "USB-TTL adapter":
            connector = None
        label = re.match(r"^(?:or )?(CTS|RTS|DTR|GND) (\d+)$", text)
        if label and connector:
            pins[connector][label.group(1)] = label.group(2)
    return pins


# Where the documents name a preset: `cmake --preset NAME` configures, and
# `cmake --build --preset NAME` builds, each with a preset of its kind.
PRESET_COMMAND = re.compile(r"cmake\s+(--build\s+)?--preset\s+([\w-]+)")
PRESETS_TABLE_ROW = re.compile(r"^\| (`[\w-]+`(?:, `[\w-]+`)*) \|", re.M)


class Agreement(unittest.TestCase):
    """What the README shows of the contract is the manual page's, the
    zip's readmes hold no copy of it, the manual's pins are the picture's,
    the presets the documents name exist, and the CMake they name is the
    build's."""

    def test_the_manual_page_s_pins_are_the_wiring_picture_s(self):
        pins = manual_pins(read("doc", "pinpeek.1"))
        drawn = picture_pins(read("doc", "wiring.svg"))
        self.assertEqual(sorted(drawn), ["DB-25 port", "DE-9 port"])
        for connector, lines in drawn.items():
            with self.subTest(connector=connector):
                self.assertEqual(lines, pins[connector])
        self.assertEqual(pins["USB-TTL header"]["CTS"], "CTS#")
        self.assertEqual(pins["USB-TTL header"]["RTS"], "RTS#")

    def test_the_source_page_carries_no_version(self):
        # The build adds project()'s to the footer (packaging/installed_document.cmake);
        # the test packages checks the installed page's.
        footer = re.search(r'^\.TH PINPEEK 1 "[^"]*" "([^"]*)"', read("doc", "pinpeek.1"), re.M).group(1)
        self.assertEqual(footer, "pinpeek")

    def test_every_preset_named_exists_for_its_command(self):
        presets = json.loads(read("CMakePresets.json"))
        configure = {preset["name"] for preset in presets["configurePresets"] if not preset.get("hidden")}
        build = {preset["name"] for preset in presets["buildPresets"]}
        documents = ["README.md", "CONTRIBUTING.md", "BENCHMARKS.md", os.path.join("lab", "README.md")]
        named = 0
        for document in documents:
            for building, name in PRESET_COMMAND.findall(read(document)):
                named += 1
                with self.subTest(document=document, preset=name, build=bool(building)):
                    self.assertIn(name, build if building else configure)
        self.assertGreater(named, 0, "no preset command found: the pattern no longer fits the documents")
        # CONTRIBUTING.md's table of presets: each one exists, as a
        # configure preset and a build preset, and every one is in it.
        section = re.search(r"^The presets make .*?\n\n(.*?)\n\n", read("CONTRIBUTING.md"), re.S | re.M).group(1)
        listed = {name for cells in PRESETS_TABLE_ROW.findall(section) for name in re.findall(r"`([\w-]+)`", cells)}
        self.assertEqual(listed, configure)
        self.assertEqual(listed, build)

    def test_the_cmake_named_is_the_build_s(self):
        # The build's minimum is cmake_minimum_required's; the presets ask
        # for the same, and every document that names one names it.
        required = re.search(r"^cmake_minimum_required\(VERSION (\d+\.\d+)\)", read("CMakeLists.txt"),
                             re.M).group(1)
        presets = json.loads(read("CMakePresets.json"))["cmakeMinimumRequired"]
        self.assertEqual("%d.%d" % (presets["major"], presets["minor"]), required, "CMakePresets.json")
        documents = ["README.md", "CONTRIBUTING.md", os.path.join("lab", "README.md")]
        for document in documents:
            with self.subTest(document=document):
                named = set(re.findall(r"\bCMake\s+(\d+\.\d+)", read(document)))
                self.assertLessEqual(named, {required})
        self.assertTrue(re.search(r"\bCMake\s+%s\b" % re.escape(required), read("README.md")),
                        "README.md does not say which CMake the build needs")

    def test_the_readme_usage_is_the_synopsis(self):
        usage = re.search(r"^## Usage\n\n```text\n(.*?)\n```", read("README.md"), re.S | re.M).group(1)
        self.assertEqual(usage, synopsis(read("doc", "pinpeek.1")))

    def test_the_readme_exit_statuses_are_the_manual_page_s(self):
        rows = re.findall(r"^\| (\d+) \| ([^|]+?) \|", read("README.md"), re.M)
        statuses = exit_statuses(read("doc", "pinpeek.1"))
        self.assertEqual(sorted(statuses, key=int), [str(status) for status in STATUSES])
        self.assertEqual(dict(rows), statuses)

    def test_the_zip_readmes_point_to_the_manual(self):
        for name in ("README.txt", "LIESMICH.txt"):
            with self.subTest(readme=name):
                with open(os.path.join(SOURCE_DIR, "packaging", name), encoding="cp1252") as f:
                    text = f.read()
                self.assertIn("MANUAL.md", text)
                self.assertNotIn("errorlevel", text, "the examples are the manual's")
                self.assertNotIn("[comnr]", text, "the usage is the manual's")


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
        cases = ["ShellExamples", "Agreement"]
    sys.exit(run_unittests(sys.argv[:1] + (sys.argv[1:] or cases)))


if __name__ == "__main__":
    main()
