#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""One home per figure: BENCHMARKS.md's generated parts are what their
records give (the `bench` part bench/run's tables from
bench/benchmark-figures.json, the `usb-figures` part the lab's from
bench/usb-figures.json, the `readme-commands` part the README's two
commands' from bench/readme-commands.json), the chart
doc/benchmark-chart.svg is drawn from the first two records and shows
every row of their tables, and a run that
rewrites its part leaves every other part (other runs' too) as it was.

Usage: benchmark_figures.py SOURCE_DIR [CASE...]   (cases: Parts Records Chart)
"""

import json
import os
import re
import shutil
import sys
import tempfile
import unittest

from pinpeek_harness import checkout_argument, require, run_checks

SOURCE_DIR = None  # the checkout, from the command line


def bench_modules():
    """bench/'s modules (bench/ is no package: it goes on the path)."""
    sys.path.insert(0, os.path.join(SOURCE_DIR, "bench"))
    import bench
    import chart
    from pinpeek_harness import generated_parts
    import usb_figures
    return bench, chart, generated_parts, usb_figures


def label_costs_module():
    sys.path.insert(0, os.path.join(SOURCE_DIR, "bench"))
    import label_costs
    return label_costs


def read(*path, mode="r"):
    with open(os.path.join(SOURCE_DIR, *path), mode, **({} if "b" in mode else {"encoding": "utf-8"})) as f:
        return f.read()


# A document with the parts of four runs, two of them another run's.
DOCUMENT = """# Figures

<!-- generated: bench begin -->
old bench
<!-- generated: bench end -->

Prose between.

<!-- generated: unplug begin -->
unplug's own
<!-- generated: unplug end -->
<!-- generated: usb-figures begin -->
old usb
<!-- generated: usb-figures end -->
<!-- generated: contention begin -->
contention's own
<!-- generated: contention end -->
"""
BROKEN = {
    "a begin without its end": "<!-- generated: bench begin -->\nx\n",
    "an end without its begin": "x\n<!-- generated: bench end -->\n",
    "one part inside another": ("<!-- generated: bench begin -->\n<!-- generated: unplug begin -->\n"
                                "<!-- generated: unplug end -->\n<!-- generated: bench end -->\n"),
    "a part there twice": ("<!-- generated: bench begin -->\n<!-- generated: bench end -->\n"
                           "<!-- generated: bench begin -->\n<!-- generated: bench end -->\n"),
    "an end of another name": "<!-- generated: bench begin -->\n<!-- generated: unplug end -->\n",
}


class Parts(unittest.TestCase):
    def setUp(self):
        _, _, self.parts, _ = bench_modules()

    def test_a_run_rewrites_its_own_part_alone(self):
        for name in ("bench", "usb-figures"):
            with self.subTest(part=name):
                written = self.parts.replaced(DOCUMENT, name, "new figures\n")
                self.assertEqual(self.parts.content(written, name), "new figures\n")
                # Every other byte as it was: the part put back gives the document again.
                old = self.parts.content(DOCUMENT, name)
                self.assertEqual(self.parts.replaced(written, name, old), DOCUMENT)
                for other in ("unplug", "contention"):
                    self.assertEqual(self.parts.content(written, other), self.parts.content(DOCUMENT, other))

    def test_broken_marks_are_refused(self):
        for what, text in BROKEN.items():
            with self.subTest(what):
                self.assertRaises(ValueError, self.parts.parts, text)
        self.assertRaises(KeyError, self.parts.replaced, "# none\n", "bench", "x\n")


class Records(unittest.TestCase):
    def setUp(self):
        self.bench, _, self.parts, self.usb = bench_modules()
        self.document = read("BENCHMARKS.md")

    def test_the_bench_part_is_its_record(self):
        record = json.loads(read("bench", "benchmark-figures.json"))
        self.assertEqual(self.parts.content(self.document, "bench"), self.bench.render(record))

    def test_the_usb_figures_part_is_its_record(self):
        record = json.loads(read("bench", "usb-figures.json"))
        self.assertEqual(self.parts.content(self.document, "usb-figures"), self.usb.markdown(record))

    def test_the_label_costs_part_is_its_record(self):
        record = json.loads(read("bench", "label-costs.json"))
        self.assertEqual(self.parts.content(self.document, "label-costs"),
                         label_costs_module().markdown(record))

    def test_the_readme_commands_part_is_its_record(self):
        import readme_commands
        record = json.loads(read("bench", "readme-commands.json"))
        self.assertEqual(self.parts.content(self.document, "readme-commands"), readme_commands.part_text(record))

    def test_the_lab_s_notes_are_read_into_the_record(self):
        work = tempfile.mkdtemp(prefix="pinpeek figures' com ")
        self.addCleanup(shutil.rmtree, work)
        logs = {
            # Another kernel on the same architecture: a column of its own,
            # before the newer kernel's.
            "amd64-5.10": "# guest kernel 5.10.0-32-amd64\n"
                          "# adapter name=ft232r model=FT232R driver=ftdi_sio module=ftdi_sio roles=run_time_reference\n"
                          "# adapter name=pl2303 model=PL2303 driver=pl2303 module=pl2303 roles=first_read_measured\n"
                          "# ft232r run time, pinpeek the only opener: at 9600 median 168 ms (165-179), "
                          "saved at speed 0 median 168 ms (167-169)\n",
            # Older than the next one of its architecture and kernel: left out.
            "amd64-old": "# guest kernel 6.1.0-59-amd64\n"
                         "# adapter name=ft232r model=FT232R driver=ftdi_sio module=ftdi_sio roles=-\n"
                         "# ft232r run time, pinpeek the only opener: at 9600 median 999 ms (998-1000), "
                         "saved at speed 0 median 999 ms (998-1000)\n",
            # The registry's lines name each chip, its module and its role.
            "amd64": "# guest kernel 6.1.0-59-amd64\r\n"
                     "# adapter name=ft232r model=FT232R driver=ftdi_sio module=ftdi_sio roles=run_time_reference\n"
                     "# adapter name=pl2303 model=PL2303 driver=pl2303 module=pl2303 roles=first_read_measured\n"
                     "# ft232r run time, pinpeek the only opener: at 9600 median 29 ms (28-38), "
                     "saved at speed 0 median 27 ms (26-31)\r\n"
                     "# pl2303 run time, pinpeek the only opener: at 9600 median 54 ms (51-56), "
                     "saved at speed 0 median 53 ms (50-55)\n"
                     "# pl2303 first read after a change while closed, saved at speed 0: right at once "
                     "in 3 of 40; true after (us): 0 0 25\n"
                     "# pl2303 first read by pinpeek after a change while closed, saved at 9600: "
                     "right in 10 of 10\n",
            # A boot that never got to its figures: none.
            "armhf": "# guest kernel 6.1.0-59-armmp\nBail out! the gadget did not start\n",
        }
        paths = []
        for when, (name, text) in enumerate(logs.items()):
            path = os.path.join(work, "console-%s.log" % name)
            with open(path, "w") as f:
                f.write(text)
            os.utime(path, (1000 + when, 1000 + when))
            paths.append(path)
        record = self.usb.read_consoles(paths, "2026-12-26")
        self.assertEqual(record, {"recorded": "2026-12-26", "architectures": [{
            "architecture": "amd64", "kernel": "5.10.0-32-amd64", "measured": "PL2303", "reference": "FT232R",
            "adapters": [{"adapter": "FT232R", "driver": "ftdi_sio", "at 9600": [168, 165, 179],
                          "saved at speed 0": [168, 167, 169]}],
            "first reads": []}, {
            "architecture": "amd64", "kernel": "6.1.0-59-amd64", "measured": "PL2303", "reference": "FT232R",
            "adapters": [
                {"adapter": "FT232R", "driver": "ftdi_sio", "at 9600": [29, 28, 38], "saved at speed 0": [27, 26, 31]},
                {"adapter": "PL2303", "driver": "pl2303", "at 9600": [54, 51, 56], "saved at speed 0": [53, 50, 55]}],
            "first reads": [
                {"adapter": "PL2303", "reader": "the rig at once", "saved": "at speed 0", "right": 3, "trials": 40,
                 "true after us": [0, 0, 25]},
                {"adapter": "PL2303", "reader": "pinpeek", "saved": "at 9600", "right": 10, "trials": 10}]}]})
        table = self.usb.markdown(record)
        self.assertIn("| adapter (driver) | amd64, 5.10 | amd64, 6.1 |", table)
        self.assertIn("| FT232R (ftdi_sio) | 168 (165–179) / 168 (167–169) | 29 (28–38) / 27 (26–31) |", table)
        self.assertIn("| PL2303 (pl2303) | n/a | 54 (51–56) / 53 (50–55) |", table)
        self.assertIn("| PL2303 ÷ FT232R, median | n/a | 1.9 / 2.0 × |", table)
        # The prose as wrapped to the document's width, with when the state
        # came where the rig's read was not right at once.
        self.assertIn("amd64, 6.1, PL2303: the rig at once at speed 0: right in 3 of 40, true after 0 (0–25) µs; "
                      "pinpeek at 9600: right in 10 of 10", " ".join(table.split()))


class Chart(unittest.TestCase):
    def setUp(self):
        _, self.chart, _, self.usb = bench_modules()
        require(self.chart.missing() is None, "python3-matplotlib is not installed")
        self.work = tempfile.mkdtemp(prefix="pinpeek chart's com ")
        self.addCleanup(shutil.rmtree, self.work)

    def test_the_chart_is_drawn_from_the_records(self):
        svg = os.path.join(self.work, "chart.svg")
        self.chart.draw_from_data(svg)
        with open(svg, "rb") as f:
            drawn = f.read()
        self.assertEqual(drawn, read("doc", "benchmark-chart.svg", mode="rb"),
                         "doc/benchmark-chart.svg is not what the records draw: bench/chart.py draws it again")

    def test_the_chart_shows_every_row_of_both_tables(self):
        benchmark = json.loads(read("bench", "benchmark-figures.json"))
        usb = json.loads(read("bench", "usb-figures.json"))
        # matplotlib writes each text it draws as paths, after a comment
        # holding the text.
        texts = set(re.findall(r"<!-- (.*?) -->", read("doc", "benchmark-chart.svg")))
        for row in benchmark["rows"]:
            with self.subTest(row=row["name"]):
                self.assertIn(row["chart label"], texts)
        for row in self.chart.lab_rows(usb):
            with self.subTest(adapter=row["adapter"], architecture=row["architecture"]):
                self.assertIn("%s, %s" % (row["adapter"], row["architecture"]), texts)


if __name__ == "__main__":
    SOURCE_DIR = checkout_argument(__doc__)
    run_checks("Parts", "Records", "Chart")
