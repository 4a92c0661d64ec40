# SPDX-License-Identifier: MIT
"""The lab's checks of itself, which boot nothing: the guest's /init kept
clean by shellcheck, the modes that lab.py and the rig each name, the same
in both, the files a new adapter touches, as lab/README.md lists them, and
the kernels the documents say the tool is tested on, the catalogue's."""

import os
import re
import shutil
import subprocess

from failures import Failed
from guest import Missing
from guest_catalogue import KERNELS, MODES, tested_kernels
from mode_boot import GUEST_INIT, LAB_DIR


def check_init():
    """shellcheck on the guest's /init."""
    if shutil.which("shellcheck") is None:
        raise Missing("shellcheck is not installed (shellcheck)")
    result = subprocess.run(["shellcheck", GUEST_INIT], capture_output=True, text=True)
    if result.returncode != 0:
        raise Failed("shellcheck found problems in %s:" % GUEST_INIT, result.stdout.splitlines())
    print("lab: shellcheck passes %s" % GUEST_INIT)
    return 0


def check_modes(rig):
    """The rig's modes (`rig --list-modes`, which touches nothing) are MODES."""
    result = subprocess.run([rig, "--list-modes"], capture_output=True, text=True, timeout=30)
    if result.returncode != 0:
        raise Failed("%s --list-modes ended %d" % (rig, result.returncode),
                     (result.stdout + result.stderr).splitlines())
    rig_modes = result.stdout.split()
    only_rig = sorted(set(rig_modes) - set(MODES))
    only_lab = sorted(set(MODES) - set(rig_modes))
    if only_rig or only_lab or len(rig_modes) != len(set(rig_modes)):
        raise Failed("the rig's modes (lab/rig/rig_main.cc) and lab.py's MODES (lab/host/guest_catalogue.py) differ:",
                     ["only the rig's: %s" % " ".join(only_rig or ["-"]),
                      "only lab.py's: %s" % " ".join(only_lab or ["-"]),
                      "the rig's, as listed: %s" % " ".join(rig_modes)])
    print("lab: the rig and lab.py name the same %d modes: %s" % (len(MODES), " ".join(sorted(MODES))))
    return 0


def rig_adapters(rig):
    """The adapter registry as the rig prints it (`rig --list-adapters`,
    which touches nothing): one dict of key=value words per adapter."""
    result = subprocess.run([rig, "--list-adapters"], capture_output=True, text=True, timeout=30)
    if result.returncode != 0 or not result.stdout.strip():
        raise Failed("%s --list-adapters ended %d" % (rig, result.returncode),
                     (result.stdout + result.stderr).splitlines())
    return [dict(word.split("=", 1) for word in line.split()) for line in result.stdout.splitlines()]


def adapter_files(top, adapters):
    """The files of the house outside src/ (the tool knows drivers by its own
    right) that name every adapter of the registry, by its name or its
    module, as a word or the start of one ("Ft232rAdapter"): the lists a fifth adapter would have to join. Documents and the
    figures' records are left out: they are written from runs or describe."""
    listed = subprocess.run(["git", "-c", "safe.directory=*", "-C", top, "ls-files"],
                            capture_output=True, text=True, check=True).stdout.splitlines()
    found = []
    for path in listed:
        if path.startswith(("src/", "doc/")) or path.endswith((".md", ".json", ".svg")):
            continue
        try:
            with open(os.path.join(top, path), encoding="utf-8") as f:
                text = f.read().lower()
        except (UnicodeDecodeError, OSError):
            continue
        if all(re.search(r"\b(%s|%s)" % (re.escape(a["name"]), re.escape(a["module"])), text)
               for a in adapters):
            found.append(path)
    return sorted(found)


def readme_adapter_files(readme):
    """The files lab/README.md's "Adding a USB adapter" names, and its chip
    file's pattern (one path with <chip>)."""
    with open(readme, encoding="utf-8") as f:
        section = f.read().split("## Adding a USB adapter", 1)[1].split("\n## ", 1)[0]
    return sorted(set(re.findall(r"`(lab/[^`]+)`", section)))


def manual_driver_rows(page):
    """The manual's DRIVERS table: {driver: its row's text}, the driver as
    the row's first cell names it (the module's name)."""
    with open(page, encoding="utf-8") as f:
        lines = f.read().split("\n.SH DRIVERS\n", 1)[1].split("\n.SH ", 1)[0].splitlines()
    rows, driver = {}, None
    for line in lines:
        found = re.match(r"^(\S+)\t\S+\tT\{$", line)
        if found:
            driver = found.group(1)
            rows[driver] = ""
        elif line.startswith("T}"):
            driver = None
        elif driver is not None:
            rows[driver] += line + "\n"
    return rows


def check_adapter_files(rig):
    """Every file that names all the registry's adapters is in lab/README.md's
    list for adding one, and every file of that list does so; each adapter
    has its chip file, and its driver a row in the manual's DRIVERS table
    that names its chip."""
    top = os.path.dirname(LAB_DIR)
    adapters = rig_adapters(rig)
    listed = readme_adapter_files(os.path.join(LAB_DIR, "README.md"))
    patterns = [path for path in listed if "<chip>" in path]
    named = [path for path in listed if "<chip>" not in path]
    found = adapter_files(top, adapters)
    problems = ["%s names every adapter; lab/README.md's list for a new one does not name it" % path
                for path in found if path not in named]
    problems += ["lab/README.md lists %s for a new adapter; it does not name every adapter" % path
                 for path in named if path not in found]
    if len(patterns) != 1:
        problems.append("lab/README.md names %d chip files (lab/...<chip>...), not one" % len(patterns))
    else:
        problems += ["%s: no such file for the adapter %s" % (patterns[0].replace("<chip>", a["name"]), a["name"])
                     for a in adapters
                     if not os.path.isfile(os.path.join(top, patterns[0].replace("<chip>", a["name"])))]
    rows = manual_driver_rows(os.path.join(top, "doc", "pinpeek.1"))
    for a in adapters:
        if a["module"] not in rows:
            problems.append("doc/pinpeek.1's DRIVERS table has no row for %s, the driver of %s"
                            % (a["module"], a["name"]))
        elif a["model"] not in rows[a["module"]]:
            problems.append("doc/pinpeek.1's DRIVERS row for %s does not name the lab's %s"
                            % (a["module"], a["model"]))
    if problems:
        raise Failed("adding an adapter touches other files than lab/README.md says:", problems)
    print("lab: a new adapter touches its chip file and %s, as lab/README.md says, and its"
          " driver's row in doc/pinpeek.1 names it" % ", ".join(named))
    return 0


# The documents that may say which kernels the lab boots, from the top.
KERNEL_DOCUMENTS = ["doc/pinpeek.1", "README.md", "CONTRIBUTING.md", "BENCHMARKS.md", "lab/README.md"]
# A kernel of the lab as the documents name one: "Debian 13's 6.12".
DEBIAN_KERNEL = re.compile(r"Debian (\d+)'s (\d+\.\d+)")


def document_text(path):
    """A document's words, one blank apart; a manual page's without its roff
    (requests, font changes, escaped hyphens)."""
    with open(path, encoding="utf-8") as f:
        text = f.read()
    if path.endswith(".1"):
        text = "\n".join(line for line in text.splitlines() if not line.startswith((".", "'")))
        text = re.sub(r"\\f[BIRP]", "", text).replace("\\-", "-").replace("\\(aq", "'")
    return " ".join(text.split())


def kernel_problems(top):
    """What the documents say of the lab's kernels that the catalogue
    (KERNELS) does not: the manual's list of them not the catalogue's, or a
    kernel named that no test boots."""
    problems = []
    if tested_kernels() not in document_text(os.path.join(top, "doc/pinpeek.1")):
        problems.append("doc/pinpeek.1 does not name the kernels the lab boots as the catalogue does: \"%s\""
                        % tested_kernels())
    for name in KERNEL_DOCUMENTS:
        for debian, release in DEBIAN_KERNEL.findall(document_text(os.path.join(top, name))):
            if release not in KERNELS or KERNELS[release].debian != debian:
                problems.append("%s names Debian %s's %s, a kernel the lab does not boot" % (name, debian, release))
    return problems


def check_kernel_documents(top):
    """The kernels the documents name are the catalogue's (one home:
    lab/host/guest_catalogue.py's KERNELS)."""
    problems = kernel_problems(top)
    if problems:
        raise Failed("the documents and the lab's catalogue of kernels differ:", problems)
    print("lab: the documents name the lab's kernels: %s" % tested_kernels())
    return 0
