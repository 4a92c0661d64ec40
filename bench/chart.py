#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""The benchmark's chart (doc/benchmark-chart.svg, shown in BENCHMARKS.md),
drawn from the recorded figures alone: the median run time of every row of
bench/run's table (bench/benchmark-figures.json, which bench/run writes with
the table), and each USB adapter's run time per architecture from the lab's
(bench/usb-figures.json, which bench/usb_figures.py writes with its table);
on a log axis. Drawn with Debian's python3-matplotlib; the same figures give
the same bytes (no date, fixed ids).

bench.py and usb_figures.py call draw_from_data(); as a command it draws
from the recorded files, or from others (for the tests):

Usage: chart.py [--benchmark JSON] [--usb JSON] [--svg FILE]
"""

import argparse
import json
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(HERE)
CHART = os.path.join("doc", "benchmark-chart.svg")
BENCHMARK_DATA = os.path.join(HERE, "benchmark-figures.json")
USB_DATA = os.path.join(HERE, "usb-figures.json")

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


def host_rows(benchmark):
    """(label, median ms) of every row of bench/run's table that has a wall time."""
    return [(row["chart label"], row["time"]["median"]) for row in benchmark["rows"] if row["time"]]


def linux_release(kernel):
    """The Linux release of a guest kernel's name: 6.12 of 6.12.117+deb13-amd64."""
    return ".".join(kernel.split("-")[0].split("+")[0].split(".")[:2])


def guest_label(figures):
    """A guest of the lab's USB figures by its architecture and kernel:
    "amd64, 6.12"."""
    return "%s, %s" % (figures["architecture"], linux_release(figures["kernel"]))


def lab_rows(usb):
    """The USB rows: {"architecture" (the guest's label), "adapter", "at 9600",
    "saved at speed 0"}, each time (median, low, high) in ms; each adapter's
    guests side by side, in the order of the lab's registry."""
    rows = []
    for figures in usb["architectures"]:
        rows += [{"architecture": guest_label(figures), "adapter": adapter["adapter"],
                  "at 9600": tuple(adapter["at 9600"]), "saved at speed 0": tuple(adapter["saved at speed 0"])}
                 for adapter in figures["adapters"]]
    adapters = list(dict.fromkeys(row["adapter"] for row in rows))
    return sorted(rows, key=lambda row: adapters.index(row["adapter"]))


def load(path):
    """A recorded file's figures, or None where it is not there."""
    if not os.path.exists(path):
        return None
    with open(path, encoding="utf-8") as f:
        return json.load(f)


def milliseconds(value):
    if value == int(value) or value >= 100:
        return "%.0f ms" % value
    if value >= 10:
        return "%.1f ms" % value
    return "%.3f ms" % value


def write(path, machine, runs, host, lab):
    """Draws the chart into `path` (SVG). host: [(label, median ms)] of the
    run; lab: lab_rows() of the lab's."""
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


def draw_from_data(svg, benchmark_path=BENCHMARK_DATA, usb_path=USB_DATA):
    """Draws the chart into `svg` from the recorded figures."""
    benchmark, usb = load(benchmark_path), load(usb_path)
    if benchmark is None:
        raise FileNotFoundError("no %s: bash bench/run writes it" % benchmark_path)
    write(svg, benchmark["machine"], benchmark["runs"], host_rows(benchmark), lab_rows(usb) if usb else [])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--benchmark", default=BENCHMARK_DATA)
    parser.add_argument("--usb", default=USB_DATA)
    parser.add_argument("--svg", default=os.path.join(TOP, CHART))
    arguments = parser.parse_args()
    reason = missing()
    if reason:
        print("chart: %s: no chart drawn" % reason)
        return 1
    draw_from_data(arguments.svg, arguments.benchmark, arguments.usb)
    print("chart: written to %s" % arguments.svg)
    return 0


if __name__ == "__main__":
    sys.exit(main())
