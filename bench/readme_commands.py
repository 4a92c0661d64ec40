#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""What the README's two commands take, measured as a newcomer meets them:
clones the checkout's last commit into a fresh folder whose path holds a
blank, an apostrophe and "com", runs `bash scripts/demo`, then
`bash scripts/test` there, pinned to the given cores (taskset), and
records each one's wall time and end, the build tree's size after them
(the guests' kernels, which `apt-get download` fetched, apart), and the
installed size of the packages scripts/setup names, with what they pull in
beyond Debian's base system. The record goes to
bench/readme-commands.json, and the `readme-commands` part of
BENCHMARKS.md is written from it; `--from-data` writes the part again from
the record alone. A command that fails is recorded with its status, and
the run goes on; `--only demo` (or test) runs one of them.

Usage: readme_commands.py [--cores 0,1] [--work DIR] [--only demo|test] [--keep]
       readme_commands.py --from-data
(with the shared harness on PYTHONPATH: PYTHONPATH=harness, from the top)
"""

import argparse
import datetime
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import textwrap
import time

from pinpeek_harness import generated_parts

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(HERE)
DATA = os.path.join(HERE, "readme-commands.json")
DOCUMENT = os.path.join(TOP, "BENCHMARKS.md")
PART = "readme-commands"
COMMANDS = ["demo", "test"]
# What the lab keeps of a kernel package it fetched, in its kernel folders.
KERNEL_FILES = ("vmlinux", "vmlinuz", "Image", "zImage", "modules", "kernel-package")


def tree_bytes(path):
    """Bytes that the files below `path` take on disk (du's count)."""
    total = 0
    for folder, _, names in os.walk(path):
        for name in names:
            try:
                status = os.lstat(os.path.join(folder, name))
            except OSError:
                continue
            total += status.st_blocks * 512
    return total


def kernel_bytes(build):
    """What the lab's kernel folders keep of the fetched kernel packages."""
    total = 0
    for folder, names, files in os.walk(build):
        if "kernel-package" in names + files:
            for name in names + files:
                if name in KERNEL_FILES:
                    path = os.path.join(folder, name)
                    total += tree_bytes(path) if os.path.isdir(path) else os.lstat(path).st_blocks * 512
    return total


def setup_packages(clone):
    """The packages `scripts/setup everything` installs, by its own list."""
    listed = subprocess.run(["bash", os.path.join(clone, "scripts", "setup"), "--list", "everything"],
                            capture_output=True, text=True, check=True)
    return listed.stdout.split()


def package_closure_kib(packages):
    """The installed size (KiB) of `packages` and of every installed package
    they depend on, without Debian's base (Priority required or important):
    what the packages add to a fresh system. Returns (KiB, count)."""
    depends = subprocess.run(
        ["apt-cache", "depends", "--recurse", "--installed", "--no-recommends", "--no-suggests",
         "--no-conflicts", "--no-breaks", "--no-replaces", "--no-enhances"] + packages,
        capture_output=True, text=True)
    names = {line.strip() for line in depends.stdout.split("\n") if line and not line[0].isspace()}
    names = {name for name in names if not name.startswith("<")}
    shown = subprocess.run(["dpkg-query", "-W", "-f", "${binary:Package}\t${Priority}\t${Installed-Size}\n"]
                           + sorted(names), capture_output=True, text=True)
    kib, count = 0, 0
    for line in shown.stdout.split("\n"):
        fields = line.split("\t")
        if len(fields) != 3 or fields[1] in ("required", "important") or not fields[2].isdigit():
            continue
        kib += int(fields[2])
        count += 1
    return kib, count


def run_command(clone, command, cores, log):
    """One README command in the clone, pinned to `cores`; its record."""
    started = time.monotonic()
    with open(log, "wb") as output:
        done = subprocess.run(["taskset", "-c", cores, "bash", os.path.join("scripts", command)], cwd=clone,
                              stdin=subprocess.DEVNULL, stdout=output, stderr=subprocess.STDOUT)
    seconds = round(time.monotonic() - started)
    with open(log, encoding="utf-8", errors="replace") as f:
        text = f.read()
    skipped = re.search(r"^test: (\d+) skipped", text, re.M)
    # CTest's list of failed tests, its last (the sanitized suite prints its own before).
    failed = re.findall(r"^\s+\d+ - (\S+) \((?:Failed|Timeout|Not Run)\)$", text.rsplit(
        "The following tests FAILED:", 1)[1], re.M) if "The following tests FAILED:" in text else []
    return {"command": "bash scripts/%s" % command, "status": done.returncode, "seconds": seconds,
            "skipped": int(skipped.group(1)) if skipped else 0, "failed": failed}


def measure(arguments):
    commit = subprocess.run(["git", "-C", TOP, "rev-parse", "--short", "HEAD"], capture_output=True,
                            text=True, check=True).stdout.strip()
    work = arguments.work or tempfile.mkdtemp(prefix="pinpeek-readme-")
    clone = os.path.join(work, "it's a com dir", "pinpeek")
    os.makedirs(os.path.dirname(clone), exist_ok=True)
    subprocess.run(["git", "clone", "--quiet", TOP, clone], check=True)
    print("readme-commands: %s at %s, on cores %s" % (commit, clone, arguments.cores), flush=True)
    record = {"recorded": datetime.date.today().isoformat(), "commit": commit, "cores": arguments.cores,
              "core_count": len(arguments.cores.split(",")), "as_root": os.geteuid() == 0,
              "load_before": round(os.getloadavg()[0], 1), "commands": []}
    for command in arguments.only or COMMANDS:
        log = os.path.join(work, "%s.log" % command)
        result = run_command(clone, command, arguments.cores, log)
        print("readme-commands: %s: status %d in %d s (log: %s)" % (
            result["command"], result["status"], result["seconds"], log), flush=True)
        record["commands"].append(result)
    build = os.path.join(clone, "build")
    record["build_tree_bytes"] = tree_bytes(build)
    record["kernel_bytes"] = kernel_bytes(build)
    record["package_kib"], record["package_count"] = package_closure_kib(setup_packages(clone))
    if not arguments.keep:
        shutil.rmtree(work, ignore_errors=True)
    return record


def minutes(seconds):
    return "%d min %02d s" % divmod(seconds, 60)


def size(byte_count):
    if byte_count >= 1 << 30:
        return "%.1f GiB" % (byte_count / (1 << 30))
    return "%d MiB" % round(byte_count / (1 << 20))


def part_text(record):
    """The `readme-commands` part of BENCHMARKS.md, from the record."""
    who = "as root" if record["as_root"] else "as an ordinary user"
    opening = ("Recorded on %s: pinpeek at %s, a fresh clone %s, pinned to %d cores (taskset -c %s), "
               "the machine's load %.1f at the start; the packages were installed already, so their "
               "download is not in the times." % (record["recorded"], record["commit"], who,
                                                  record["core_count"], record["cores"], record["load_before"]))
    lines = textwrap.wrap(opening, 79) + [
             "",
             "| command | wall time | how it ended |",
             "|---|---|---|"]
    for command in record["commands"]:
        ended = "passed" if command["status"] == 0 else "status %d" % command["status"]
        if command.get("failed"):
            ended += " (failed: %s)" % ", ".join(command["failed"])
        if command["skipped"]:
            ended += ", %d skipped" % command["skipped"]
        lines.append("| `%s` | %s | %s |" % (command["command"], minutes(command["seconds"]), ended))
    lines += ["",
              "| disk | size |",
              "|---|---|",
              "| the clone's build tree after them | %s |" % size(record["build_tree_bytes"]),
              "| of it, what the lab keeps of the guests' kernels | %s |" % size(record["kernel_bytes"]),
              "| the packages `scripts/setup` installs and what they pull in beyond Debian's base "
              "(%d packages) | %s |" % (record["package_count"], size(record["package_kib"] * 1024))]
    return "\n".join(lines) + "\n"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cores", default="0,1")
    parser.add_argument("--work", help="the folder to clone into (a temporary one by default)")
    parser.add_argument("--only", action="append", choices=COMMANDS)
    parser.add_argument("--keep", action="store_true", help="keep the clone and the logs")
    parser.add_argument("--from-data", action="store_true")
    arguments = parser.parse_args()
    if arguments.from_data:
        with open(DATA, encoding="utf-8") as f:
            record = json.load(f)
    else:
        record = measure(arguments)
        with open(DATA, "w", encoding="utf-8") as f:
            json.dump(record, f, indent=1)
            f.write("\n")
    generated_parts.rewrite(DOCUMENT, PART, part_text(record))
    print(part_text(record), end="")
    return 0


if __name__ == "__main__":
    sys.exit(main())
