#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""The benchmark's chart (doc/benchmark-chart.svg, shown in BENCHMARKS.md):
the median run time of the floor, pinpeek, its glibc build, libserialport
and pyserial from the run bench.py just made, and, where the lab's USB
figures are present (the LAB NOTE lines of `lab.py usb-figures`, read from
the guests' console logs), each USB adapter's run time per architecture; on
a log axis. Drawn with Debian's python3-matplotlib; the same figures give
the same bytes (no date, fixed ids).

bench.py calls write(); as a command it draws from figures in a JSON file,
for the tests and for drawing again without measuring:

Usage: chart.py --figures JSON [--lab-console LOG]... --svg FILE
  JSON: {"machine": text, "runs": N, "host": [[label, median ms], ...]}
"""

import argparse
import json
import os
import re
import sys

# The guest kernel's flavour (its name's last part) -> the architecture it
# is Debian's kernel for.
KERNEL_FLAVOURS = {"amd64": "amd64", "arm64": "arm64", "armmp": "armhf", "armmp-lpae": "armhf"}
KERNEL_NOTE = re.compile(r"LAB NOTE guest kernel \S+?-(amd64|arm64|armmp-lpae|armmp)$")
RUN_TIME_NOTE = re.compile(
    r"LAB NOTE (\S+) run time, pinpeek the only opener: "
    r"at 9600 median (\d+) ms \((\d+)-(\d+)\), saved at speed 0 median (\d+) ms \((\d+)-(\d+)\)$")
# Where the lab's adapters have their names as the chips are sold.
CHIP_NAMES = {"ft232r": "FT232R", "pl2303": "PL2303", "cp2102": "CP2102", "ch340": "CH340"}
ARCHITECTURE_ORDER = ["amd64", "arm64", "armhf"]

HOST_COLOUR = "#495057"
PINPEEK_COLOUR = "#1d4ed8"
SPEED_COLOURS = {"at 9600": "#c2410c", "saved at speed 0": "#f59f00"}


PLOTTING_PACKAGE = "python3-matplotlib"  # Debian's, which draws the chart


def missing():
    """Why the chart cannot be drawn here, or None."""
    try:
        import matplotlib  # noqa: F401
    except ImportError:
        return "%s is not installed" % PLOTTING_PACKAGE
    return None


def lab_figures(consoles):
    """Each adapter's run times from the lab's console logs: a list of
    {"architecture", "adapter", "at 9600", "saved at speed 0"}, each time
    (median, low, high) in ms. A log without the kernel's note or without
    run times gives none; of two logs of one architecture, the newer one's."""
    newest = {}
    for path in consoles:
        architecture, adapters = None, []
        with open(path, encoding="utf-8", errors="replace") as f:
            for line in f:
                line = line.strip()
                kernel = KERNEL_NOTE.search(line)
                if kernel:
                    architecture = KERNEL_FLAVOURS[kernel.group(1)]
                run_time = RUN_TIME_NOTE.search(line)
                if run_time:
                    figures = [int(value) for value in run_time.groups()[1:]]
                    adapters.append({"adapter": CHIP_NAMES.get(run_time.group(1), run_time.group(1)),
                                     "at 9600": tuple(figures[0:3]),
                                     "saved at speed 0": tuple(figures[3:6])})
        if architecture and adapters:
            written = os.path.getmtime(path)
            if architecture not in newest or written > newest[architecture][0]:
                newest[architecture] = (written, adapters)
    # Each adapter's architectures side by side, in the order of the lab's registry.
    rows = []
    for architecture in sorted(newest, key=ARCHITECTURE_ORDER.index):
        rows += [dict(adapter, architecture=architecture) for adapter in newest[architecture][1]]
    adapters = list(dict.fromkeys(row["adapter"] for row in rows))
    return sorted(rows, key=lambda row: adapters.index(row["adapter"]))


def milliseconds(value):
    if value == int(value) or value >= 100:
        return "%.0f ms" % value
    if value >= 10:
        return "%.1f ms" % value
    return "%.3f ms" % value


def write(path, machine, runs, host, lab):
    """Draws the chart into `path` (SVG). host: [(label, median ms)] of the
    run just made; lab: lab_figures()."""
    import matplotlib
    matplotlib.use("svg")
    import matplotlib.pyplot as pyplot
    from matplotlib import ticker

    matplotlib.rcParams.update({
        "svg.hashsalt": "pinpeek-benchmark-chart",  # fixed ids, not random ones
        "svg.fonttype": "path",
        "font.family": "DejaVu Sans",
        "font.size": 10,
        "axes.spines.top": False,
        "axes.spines.right": False,
    })
    adapters = list(dict.fromkeys((row["architecture"], row["adapter"]) for row in lab))
    heights = [len(host)] + ([len(adapters) * 1.3] if lab else [])
    figure, axes = pyplot.subplots(len(heights), 1, sharex=True, squeeze=False,
                                   figsize=(9, 1.6 + 0.34 * sum(heights) + 0.6 * len(heights)),
                                   gridspec_kw={"height_ratios": heights})
    axes = [row[0] for row in axes]

    top = axes[0]
    labels = [label for label, _ in host]
    values = [value for _, value in host]
    colours = [PINPEEK_COLOUR if label.startswith("pinpeek") else HOST_COLOUR for label in labels]
    positions = range(len(host))
    top.barh(positions, values, color=colours, height=0.6)
    for position, value in zip(positions, values):
        top.text(value * 1.08, position, milliseconds(value), va="center", fontsize=9)
    top.set_yticks(list(positions), labels)
    top.invert_yaxis()
    top.set_title("On the benchmark's machine: median of %d runs each (%s)" % (runs, machine),
                  loc="left", fontsize=10)

    if lab:
        bottom = axes[1]
        width = 0.38
        for offset, speed in ((-width / 2, "at 9600"), (width / 2, "saved at speed 0")):
            medians = [row[speed][0] for row in lab]
            below = [max(0, row[speed][0] - row[speed][1]) for row in lab]
            above = [max(0, row[speed][2] - row[speed][0]) for row in lab]
            places = [adapters.index((row["architecture"], row["adapter"])) + offset for row in lab]
            bottom.barh(places, medians, height=width, color=SPEED_COLOURS[speed], label="port " + speed,
                        xerr=[below, above], error_kw={"ecolor": "#343a40", "capsize": 2, "elinewidth": 1})
            for place, row in zip(places, lab):
                bottom.text(row[speed][2] * 1.08, place, milliseconds(row[speed][0]), va="center", fontsize=8)
        bottom.set_yticks(range(len(adapters)), ["%s, %s" % (adapter, architecture)
                                                 for architecture, adapter in adapters])
        bottom.invert_yaxis()
        # At the foot of the chart, where no bar or figure can lie.
        figure.legend(loc="lower center", ncol=2, fontsize=9, frameon=False)
        bottom.set_title("USB adapters in the lab's guest (QEMU without KVM): median of 9 runs, "
                         "whiskers the range", loc="left", fontsize=10)

    for axis in axes:
        axis.set_xscale("log")
        axis.grid(axis="x", which="major", color="#dee2e6")
        axis.set_axisbelow(True)
        axis.tick_params(axis="y", length=0)
    # Room for the figures' labels right of the longest bar.
    longest = max(values + [row[speed][2] for row in lab for speed in SPEED_COLOURS])
    shortest = min(values + [row[speed][1] for row in lab for speed in SPEED_COLOURS])
    axes[-1].set_xlim(shortest / 2, longest * 6)
    # Plain figures (0.3, 1, 3, 10 ...), not powers of ten.
    axes[-1].xaxis.set_major_locator(ticker.LogLocator(base=10, subs=(1.0, 3.0)))
    axes[-1].xaxis.set_major_formatter(ticker.FuncFormatter(lambda value, _: "%g" % value))
    axes[-1].xaxis.set_minor_formatter(ticker.NullFormatter())
    axes[-1].set_xlabel("run time, ms (log scale)")
    figure.suptitle("pinpeek's run time against the floor and its peers", x=0.01, ha="left",
                    fontweight="bold", fontsize=12)
    # Room at the foot for the legend (about a third of an inch).
    figure.tight_layout(rect=(0, 0.35 / figure.get_figheight() if lab else 0, 1, 1))
    figure.savefig(path, format="svg", metadata={"Date": None})
    pyplot.close(figure)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--figures", required=True)
    parser.add_argument("--lab-console", action="append", default=[])
    parser.add_argument("--svg", required=True)
    arguments = parser.parse_args()
    reason = missing()
    if reason:
        print("chart: %s: no chart drawn" % reason)
        return 1
    with open(arguments.figures) as f:
        figures = json.load(f)
    write(arguments.svg, figures["machine"], figures["runs"], [tuple(row) for row in figures["host"]],
          lab_figures(arguments.lab_console))
    print("chart: written to %s" % arguments.svg)
    return 0


if __name__ == "__main__":
    sys.exit(main())
