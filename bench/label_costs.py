#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""What each CTest label costs: runs each label of a build tree on a few
cores of their own (taskset), as many tests at a time as there are cores,
and the quick loop's labels one test at a time too; records the wall times
in bench/label-costs.json and writes the `label-costs` part of
BENCHMARKS.md from that file. A label not run this time keeps its last
figures. `--from-data` writes the part again from the record alone.

Usage: label_costs.py BUILD_DIR [--cpus 0,1] [LABEL...]   (every label but soak by default)
       label_costs.py --from-data
"""

import argparse
import datetime
import json
import os
import re
import subprocess
import sys
import textwrap
import time

from pinpeek_harness import generated_parts

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(HERE)
DATA = os.path.join(HERE, "label-costs.json")
DOCUMENT = os.path.join(TOP, "BENCHMARKS.md")
PART = "label-costs"
# Labels also timed one test at a time: the loops a contributor waits for.
ONE_AT_A_TIME = ("quick", "checks")
# By hand only: it writes BENCHMARKS.md itself.
LEFT_OUT = ("soak",)
SUMMARY = re.compile(r"(\d+)% tests passed, (\d+) tests failed out of (\d+)")


def labels_of(build_dir):
    printed = subprocess.run(["ctest", "--test-dir", build_dir, "--print-labels"],
                             capture_output=True, text=True, check=True).stdout
    return [line.strip() for line in printed.splitlines()[1:]
            if line.startswith("  ") and line.strip() not in LEFT_OUT]


def timed_run(build_dir, label, cpus, jobs):
    """(wall seconds, tests, failed, skipped) of one run of `label`."""
    start = time.monotonic()
    process = subprocess.run(["taskset", "-c", cpus, "ctest", "--test-dir", build_dir, "-L", label,
                              "-j", str(jobs)], capture_output=True, text=True)
    wall = time.monotonic() - start
    summary = SUMMARY.search(process.stdout)
    tests = int(summary.group(3)) if summary else 0
    failed = int(summary.group(2)) if summary else 0
    skipped = len(re.findall(r"\*\*\*Skipped|Not Run", process.stdout))
    return round(wall, 1), tests, failed, skipped


def markdown(record):
    """The `label-costs` part: one row a label, from the record."""
    out = [textwrap.fill("Recorded on %s in the `%s` tree, on %d cores of a machine shared "
                         "with other work (`taskset`), %d tests at a time "
                         "(`ctest --test-dir TREE -L LABEL -j %d`):"
                         % (record["recorded"], record["tree"], record["cores"], record["cores"],
                            record["cores"]), 78),
           "",
           "| label | tests | wall, %d at a time | wall, one at a time |" % record["cores"],
           "|---|---:|---:|---:|"]
    for row in record["labels"]:
        one = "%.1f s" % row["one at a time"] if row.get("one at a time") is not None else ""
        out.append("| `%s` | %d | %.1f s | %s |" % (row["label"], row["tests"], row["wall"], one))
    return "\n".join(out) + "\n"


def write_part(record):
    generated_parts.rewrite(DOCUMENT, PART, markdown(record))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("build_dir", nargs="?")
    parser.add_argument("labels", nargs="*")
    parser.add_argument("--cpus", default="0,1")
    parser.add_argument("--from-data", action="store_true")
    options = parser.parse_intermixed_args()
    if options.from_data:
        with open(DATA, encoding="utf-8") as f:
            write_part(json.load(f))
        return 0
    if not options.build_dir:
        sys.exit(__doc__)
    cores = len(options.cpus.split(","))
    try:
        with open(DATA, encoding="utf-8") as f:
            old = {row["label"]: row for row in json.load(f)["labels"]}
    except FileNotFoundError:
        old = {}
    labels = options.labels or labels_of(options.build_dir)
    status = 0
    for label in labels:
        wall, tests, failed, skipped = timed_run(options.build_dir, label, options.cpus, cores)
        row = {"label": label, "tests": tests, "wall": wall}
        if label in ONE_AT_A_TIME:
            row["one at a time"] = timed_run(options.build_dir, label, options.cpus, 1)[0]
        print("label_costs: %s: %d tests (%d failed, %d skipped), %.1f s" % (label, tests, failed,
                                                                            skipped, wall), flush=True)
        if failed:
            status = 1
        old[label] = row
    order = labels_of(options.build_dir)
    record = {"recorded": datetime.date.today().isoformat(),
              "tree": os.path.basename(os.path.abspath(options.build_dir)), "cores": cores,
              "labels": sorted(old.values(), key=lambda row: (order.index(row["label"])
                                                              if row["label"] in order else len(order),
                                                              row["label"]))}
    with open(DATA, "w", encoding="utf-8") as f:
        json.dump(record, f, indent=1)
        f.write("\n")
    write_part(record)
    return status


if __name__ == "__main__":
    sys.exit(main())
