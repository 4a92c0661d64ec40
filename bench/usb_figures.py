#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""The lab's USB figures, one home for them: reads the console logs of a
run of the lab's usb-figures mode on each architecture and kernel (the rig's TAP
notes of `ctest -R virtual_uart_lab_usb_figures`, the adapter registry's
lines among them), records them in
bench/usb-figures.json, writes the `usb-figures` part of BENCHMARKS.md
from that file, and draws the chart (doc/benchmark-chart.svg) again from it
and from bench/run's figures (bench/benchmark-figures.json). The table and
the chart's USB rows are so drawn from the same data; `--from-data` writes
both again from the recorded file without a lab run.

Usage: usb_figures.py --lab-console LOG... [--recorded YYYY-MM-DD]
       usb_figures.py --from-data
(with the shared harness on PYTHONPATH: PYTHONPATH=harness, from the top)
"""

import argparse
import datetime
import json
import os
import re
import sys
import textwrap

import chart
from pinpeek_harness import generated_parts

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(HERE)
DATA = os.path.join(HERE, "usb-figures.json")
DOCUMENT = os.path.join(TOP, "BENCHMARKS.md")
PART = "usb-figures"

# The guest kernel's flavour (its name's last part) -> the architecture it
# is Debian's kernel for.
KERNEL_FLAVOURS = {"amd64": "amd64", "arm64": "arm64", "armmp": "armhf", "armmp-lpae": "armhf"}
KERNEL_NOTE = re.compile(r"^# guest kernel (\S+?-(amd64|arm64|armmp-lpae|armmp))$")
RUN_TIME_NOTE = re.compile(
    r"^# (\S+) run time, pinpeek the only opener: "
    r"at 9600 median (\d+) ms \((\d+)-(\d+)\), saved at speed 0 median (\d+) ms \((\d+)-(\d+)\)$")
RIG_FIRST_READ_NOTE = re.compile(
    r"^# (\S+) first read after a change while closed, saved (at speed 0|at 9600): "
    r"right at once in (\d+) of (\d+);(?: true after \(us\):((?: \d+)+))?")
TOOL_FIRST_READ_NOTE = re.compile(
    r"^# (\S+) first read by pinpeek after a change while closed, saved (at speed 0|at 9600): "
    r"right in (\d+) of (\d+)$")
# The registry's line for each adapter (chips/registry.h's AdapterLine):
# its name, the name it is sold under, its driver's module, its roles.
ADAPTER_NOTE = re.compile(r"^# adapter (name=.*)$")
ARCHITECTURE_ORDER = ["amd64", "arm64", "armhf"]
SPEEDS = ("at 9600", "saved at speed 0")
# The registry's roles: the adapter whose first read and run time are
# measured, and the one (without a drain delay) its run time is set against.
MEASURED_ROLE, REFERENCE_ROLE = "first_read_measured", "run_time_reference"


def read_console(path):
    """One console log's figures: {"architecture", "kernel", "adapters",
    "first reads"}, or None where it holds no kernel note or no run time."""
    figures = {"architecture": None, "kernel": None, "measured": None, "reference": None,
               "adapters": [], "first reads": []}
    chips = {}  # the registry's name -> (model, module)
    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f:
            line = line.strip()
            adapter = ADAPTER_NOTE.search(line)
            if adapter:
                words = dict(word.split("=", 1) for word in adapter.group(1).split())
                chips[words["name"]] = (words["model"], words["module"])
                roles = words["roles"].split(",")
                if MEASURED_ROLE in roles:
                    figures["measured"] = words["model"]
                if REFERENCE_ROLE in roles:
                    figures["reference"] = words["model"]
            kernel = KERNEL_NOTE.search(line)
            if kernel:
                figures["kernel"] = kernel.group(1)
                figures["architecture"] = KERNEL_FLAVOURS[kernel.group(2)]
            run_time = RUN_TIME_NOTE.search(line)
            if run_time:
                values = [int(value) for value in run_time.groups()[1:]]
                name, driver = chips.get(run_time.group(1), (run_time.group(1), None))
                figures["adapters"].append({"adapter": name, "driver": driver,
                                            "at 9600": values[0:3], "saved at speed 0": values[3:6]})
            for note, reader in ((RIG_FIRST_READ_NOTE, "the rig at once"), (TOOL_FIRST_READ_NOTE, "pinpeek")):
                first_read = note.search(line)
                if first_read:
                    figures["first reads"].append({
                        "adapter": chips.get(first_read.group(1), (first_read.group(1), None))[0],
                        "reader": reader,
                        "saved": first_read.group(2), "right": int(first_read.group(3)),
                        "trials": int(first_read.group(4))})
                    # When the state came where it was not there at once:
                    # the kernel's doing, not the tool's.
                    if reader == "the rig at once" and first_read.group(5) and (
                            int(first_read.group(3)) < int(first_read.group(4))):
                        after = sorted(int(value) for value in first_read.group(5).split())
                        figures["first reads"][-1]["true after us"] = [after[len(after) // 2], after[0], after[-1]]
    if figures["architecture"] and figures["adapters"]:
        return figures
    return None


def _guest_order(figures):
    """Guests in the table's order: by architecture, then by kernel release."""
    release = chart.linux_release(figures["kernel"])
    return ARCHITECTURE_ORDER.index(figures["architecture"]), [int(part) for part in release.split(".")]


def read_consoles(paths, recorded):
    """The record of a run: each guest's figures (an architecture on a
    kernel release), from the newest log of it among `paths`."""
    newest = {}
    for path in paths:
        figures = read_console(path)
        if figures:
            written = os.path.getmtime(path)
            guest = chart.guest_label(figures)
            if guest not in newest or written > newest[guest][0]:
                newest[guest] = (written, figures)
    return {"recorded": recorded,
            "architectures": sorted((figures for _, figures in newest.values()), key=_guest_order)}


def cell(figures):
    median, low, high = figures
    return "%d (%d–%d)" % (median, low, high)


def markdown(data):
    """The `usb-figures` part of BENCHMARKS.md, from the recorded data: a
    column per guest, an architecture on a kernel release."""
    architectures = [chart.guest_label(figures) for figures in data["architectures"]]
    by_architecture = {chart.guest_label(figures): figures for figures in data["architectures"]}
    adapters = list(dict.fromkeys((adapter["adapter"], adapter["driver"])
                                  for figures in data["architectures"] for adapter in figures["adapters"]))
    out = [textwrap.fill(
        "Recorded on %s from one run of the usb-figures mode per architecture and kernel; the guests' "
        "kernels: %s. "
        "Each cell is the median of the runs in ms (range in brackets), at 9600 / saved at speed 0." % (
            data["recorded"], ", ".join(by_architecture[a]["kernel"] for a in architectures)), 78),
        "",
        "| adapter (driver) | " + " | ".join(architectures) + " |",
        "|---" * (len(architectures) + 1) + "|"]
    medians = {}
    for name, driver in adapters:
        cells = []
        for architecture in architectures:
            adapter = next((adapter for adapter in by_architecture[architecture]["adapters"]
                            if adapter["adapter"] == name), None)
            if adapter is None:
                cells.append("n/a")
                continue
            cells.append("%s / %s" % (cell(adapter["at 9600"]), cell(adapter["saved at speed 0"])))
            medians[(name, architecture)] = (adapter["at 9600"][0], adapter["saved at speed 0"][0])
        label = "%s (%s)" % (name, driver) if driver else name
        out.append("| %s | %s |" % (label, " | ".join(cells)))
    ratios = []
    for architecture in architectures:
        figures = by_architecture[architecture]
        measured = medians.get((figures["measured"], architecture))
        reference = medians.get((figures["reference"], architecture))
        if measured and reference and all(reference):
            ratios.append("%.1f / %.1f ×" % (measured[0] / reference[0], measured[1] / reference[1]))
        else:
            ratios.append("n/a")
    # The roles are the registry's; each architecture's run named them.
    roles = dict.fromkeys((figures["measured"], figures["reference"]) for figures in data["architectures"])
    out += ["| %s ÷ %s, median | %s |" % (measured, reference, " | ".join(ratios)) for measured, reference in roles]
    reads = []
    for architecture in architectures:
        said = ["%s %s: right in %d of %d%s" % (
            read["reader"], read["saved"], read["right"], read["trials"],
            ", true after %s µs" % cell(read["true after us"]) if "true after us" in read else "")
            for read in by_architecture[architecture]["first reads"]]
        if said:
            reads.append(textwrap.fill("- %s, %s: %s." % (
                architecture, by_architecture[architecture]["first reads"][0]["adapter"], "; ".join(said)),
                78, subsequent_indent="  "))
    if reads:
        out += ["", "First reads after a change made while the port was closed:", ""] + reads
    return "\n".join(out) + "\n"


def write_all(data):
    """The document's part and the chart, from the recorded data."""
    generated_parts.rewrite(DOCUMENT, PART, markdown(data))
    print("usb-figures: BENCHMARKS.md's %s part written" % PART)
    reason = chart.missing()
    if reason:
        print("usb-figures: %s: the chart is not drawn again" % reason)
        return
    chart.draw_from_data(os.path.join(TOP, chart.CHART))
    print("usb-figures: %s drawn again" % chart.CHART)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--lab-console", action="append", default=[])
    parser.add_argument("--recorded", help="the day of the lab run (default: today, UTC)")
    parser.add_argument("--from-data", action="store_true", help="write from bench/usb-figures.json as it is")
    arguments = parser.parse_args()
    if arguments.from_data:
        with open(DATA, encoding="utf-8") as f:
            data = json.load(f)
    else:
        if not arguments.lab_console:
            sys.exit(__doc__)
        recorded = arguments.recorded or datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d")
        data = read_consoles(arguments.lab_console, recorded)
        if not data["architectures"]:
            sys.exit("usb-figures: no figures in %s" % ", ".join(arguments.lab_console))
        with open(DATA, "w", encoding="utf-8") as f:
            json.dump(data, f, indent=1, ensure_ascii=False)
            f.write("\n")
        print("usb-figures: recorded in %s (%s)" % (os.path.relpath(DATA, TOP), ", ".join(
            chart.guest_label(figures) for figures in data["architectures"])))
    write_all(data)
    return 0


if __name__ == "__main__":
    sys.exit(main())
