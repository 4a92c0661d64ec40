#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Puts each one-line fault of mutations.txt into src/, one at a time,
rebuilds a build tree and runs a CTest label over it: a fault the label
lets through is named. A tool run by hand (it rebuilds the tree once per
fault), before and after a change of the tests, to see that they still
catch what they caught; scripts/test does not run it.

Usage: run.py SOURCE_DIR BUILD_DIR [--label quick] [--jobs 2] [--match TEXT]
              [--record FILE.json]

SOURCE_DIR is the checkout whose src/ is changed (and put back, even on
Ctrl-C); BUILD_DIR a tree configured from it. A fault whose line is gone
(the file was rewritten) is not guessed at: it is named, before anything
is built, and the run ends 1, as it does where a fault is let through or
--match names none; one that does not compile counts as caught by the
build. --record writes each fault's outcome and the tests that failed, to
compare two runs.
"""

import argparse
import json
import os
import re
import subprocess
import sys
import time
from typing import NamedTuple, Optional

HERE = os.path.dirname(os.path.abspath(__file__))
FAILED_TEST = re.compile(r"^\s*\d+ - (\S+) \((Failed|Timeout|SEGFAULT|Subprocess aborted|Exception)\)", re.M)


class Mutation(NamedTuple):
    path: str        # relative to the checkout
    find: str
    replace: str
    occurrence: int  # the n-th line holding `find`, from 1

    @property
    def name(self):
        suffix = " @ %d" % self.occurrence if self.occurrence > 1 else ""
        return "%s: %s => %s%s" % (self.path, self.find, self.replace, suffix)


def read_mutations(list_path):
    """The faults of a list: `[FILE]` lines, then `FIND => REPLACE [@ N]`."""
    mutations, path = [], None
    with open(list_path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            line = line.rstrip("\n")
            if not line.strip() or line.startswith("#"):
                continue
            header = re.match(r"^\[(.+)\]$", line)
            if header:
                path = header.group(1)
                continue
            if path is None or " => " not in line:
                sys.exit("%s:%d: neither [FILE] nor FIND => REPLACE" % (list_path, number))
            find, replace = line.split(" => ", 1)
            occurrence = 1
            counted = re.match(r"^(.*) @ (\d+)$", replace)
            if counted:
                replace, occurrence = counted.group(1), int(counted.group(2))
            mutations.append(Mutation(path, find, replace, occurrence))
    return mutations


def mutated_text(text, mutation):
    """The file's text with the fault in, or None where no such line is left."""
    lines = text.splitlines(keepends=True)
    holding = [index for index, line in enumerate(lines) if mutation.find in line]
    if len(holding) < mutation.occurrence:
        return None
    index = holding[mutation.occurrence - 1]
    lines[index] = lines[index].replace(mutation.find, mutation.replace, 1)
    return "".join(lines)


class Outcome(NamedTuple):
    verdict: str  # "caught", "caught by the build", "LET THROUGH", "gone"
    failed_tests: list
    seconds: float


def build(build_dir, jobs):
    return subprocess.run(["cmake", "--build", build_dir, "-j", str(jobs)],
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT).returncode == 0


def run_label(build_dir, label, jobs):
    """The failed tests of one run of the label ([] where all passed)."""
    process = subprocess.run(["ctest", "--test-dir", build_dir, "-L", label, "-j", str(jobs),
                              "--timeout", "300"],
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    failed = sorted(set(match.group(1) for match in FAILED_TEST.finditer(process.stdout)))
    if process.returncode != 0 and not failed:
        failed = ["(ctest: status %d)" % process.returncode]
    return failed


def is_gone(source_dir, mutation):
    """Whether no line of the fault's file holds its text any more (or the
    file itself is gone)."""
    try:
        with open(os.path.join(source_dir, mutation.path), encoding="latin-1") as f:
            return mutated_text(f.read(), mutation) is None
    except FileNotFoundError:
        return True


def try_mutation(source_dir, build_dir, mutation, label, jobs):
    path = os.path.join(source_dir, mutation.path)
    with open(path, encoding="latin-1") as f:
        original = f.read()
    changed = mutated_text(original, mutation)
    if changed is None:
        return Outcome("gone", [], 0.0)
    start = time.monotonic()
    try:
        with open(path, "w", encoding="latin-1") as f:
            f.write(changed)
        if not build(build_dir, jobs):
            return Outcome("caught by the build", [], time.monotonic() - start)
        failed = run_label(build_dir, label, jobs)
    finally:
        with open(path, "w", encoding="latin-1") as f:
            f.write(original)
    return Outcome("caught" if failed else "LET THROUGH", failed, time.monotonic() - start)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("source_dir")
    parser.add_argument("build_dir")
    parser.add_argument("--label", default="quick")
    parser.add_argument("--jobs", type=int, default=2)
    parser.add_argument("--match", help="only the faults whose text holds this")
    parser.add_argument("--list", default=os.path.join(HERE, "mutations.txt"))
    parser.add_argument("--record", help="write the outcomes to this JSON file")
    options = parser.parse_args()
    mutations = [m for m in read_mutations(options.list)
                 if not options.match or options.match in m.name]
    if not mutations:
        sys.exit("run.py: no fault of %s holds %r" % (options.list, options.match))
    # A fault whose text is gone tells nothing of the tests: the list wants
    # it rewritten, which the run's end says, having said so first.
    outcomes = {}
    for mutation in mutations:
        if is_gone(options.source_dir, mutation):
            outcomes[mutation.name] = Outcome("gone", [], 0.0)
            print("%-20s %5.1f s  %s" % ("gone", 0.0, mutation.name), flush=True)
    present = [mutation for mutation in mutations if mutation.name not in outcomes]
    if present and (not build(options.build_dir, options.jobs)
                    or run_label(options.build_dir, options.label, options.jobs)):
        sys.exit("run.py: the tree does not build or pass -L %s as it is" % options.label)
    try:
        for mutation in present:
            outcome = try_mutation(options.source_dir, options.build_dir, mutation,
                                   options.label, options.jobs)
            outcomes[mutation.name] = outcome
            tests = " (%s)" % ", ".join(outcome.failed_tests) if outcome.failed_tests else ""
            print("%-20s %5.1f s  %s%s" % (outcome.verdict, outcome.seconds, mutation.name, tests),
                  flush=True)
    finally:
        if present:
            build(options.build_dir, options.jobs)  # the tree as the checkout is again
    if options.record:
        with open(options.record, "w") as f:
            json.dump({name: outcome._asdict() for name, outcome in outcomes.items()}, f,
                      indent=1, sort_keys=True)
    verdicts = [outcome.verdict for outcome in outcomes.values()]
    print("run.py: %d faults: %d caught by -L %s, %d by the build, %d let through, %d gone"
          % (len(verdicts), verdicts.count("caught"), options.label,
             verdicts.count("caught by the build"), verdicts.count("LET THROUGH"),
             verdicts.count("gone")))
    gone = [name for name, outcome in outcomes.items() if outcome.verdict == "gone"]
    if gone:
        print("run.py: gone from their files, to be written anew in %s:\n  %s"
              % (options.list, "\n  ".join(gone)), file=sys.stderr)
    return 1 if "LET THROUGH" in verdicts or gone else 0


if __name__ == "__main__":
    sys.exit(main())
