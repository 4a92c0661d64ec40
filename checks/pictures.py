#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""The pictures the documents show: each tracked SVG (the wiring, the
benchmark's chart) parses as XML and draws (rsvg-convert makes a PNG of
it), and the hand-written ones carry no editor's markup. And bench/chart.py,
which bench/run draws the chart with: it draws from a run's record and the
lab's, every row and every adapter of every architecture, the same bytes
from the same figures, and without matplotlib it names it and draws none
(the test benchmark_figures checks the chart against the records).

Usage: pictures.py SOURCE_DIR [CASE...]   (cases: Pictures Chart)
"""

import importlib.util
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ElementTree

from pinpeek_harness import checkout_argument, require, run_checks, tracked_files, walked_files

SOURCE_DIR = None  # the checkout, from the command line
PYTHON = "/usr/bin/python3" if os.access("/usr/bin/python3", os.X_OK) else sys.executable
SVG = "{http://www.w3.org/2000/svg}svg"
# What the documents show, so that none goes missing unseen.
PICTURES = [os.path.join("doc", "wiring.svg"), os.path.join("doc", "benchmark-chart.svg")]
GENERATED = {os.path.join("doc", "benchmark-chart.svg")}
# Markup an SVG editor leaves behind.
EDITOR_MARKS = ("inkscape", "sodipodi", "Adobe", "sketch:", "data-name=")
PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"
NO_RSVG = "rsvg-convert is not installed (librsvg2-bin)"


def svg_files(root):
    listed = tracked_files(root)
    if listed is None:
        listed = walked_files(root)
    return sorted(path for path in listed if path.endswith(".svg"))


def drawn(svg, work):
    """The PNG rsvg-convert draws of `svg`, as bytes, or the failure."""
    png = os.path.join(work, os.path.basename(svg) + ".png")
    result = subprocess.run(["rsvg-convert", "--output", png, svg], capture_output=True, text=True)
    if result.returncode != 0:
        return None, result.stderr
    with open(png, "rb") as f:
        return f.read(), result.stderr


class Pictures(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="pinpeek pictures' com ")
        self.addCleanup(shutil.rmtree, self.work)

    def test_each_picture_parses_and_draws(self):
        pictures = svg_files(SOURCE_DIR)
        for picture in PICTURES:
            self.assertIn(picture, pictures)
        require(shutil.which("rsvg-convert"), NO_RSVG)
        for picture in pictures:
            with self.subTest(picture=picture):
                path = os.path.join(SOURCE_DIR, picture)
                self.assertEqual(ElementTree.parse(path).getroot().tag, SVG)
                png, errors = drawn(path, self.work)
                self.assertIsNotNone(png, errors)
                self.assertTrue(png.startswith(PNG_SIGNATURE))
                self.assertGreater(len(png), 1000, "a PNG of nearly nothing")

    def test_hand_written_pictures_carry_no_editor_markup(self):
        for picture in svg_files(SOURCE_DIR):
            if picture in GENERATED:
                continue
            with self.subTest(picture=picture), open(os.path.join(SOURCE_DIR, picture)) as f:
                text = f.read()
                self.assertEqual([mark for mark in EDITOR_MARKS if mark in text], [])

    def test_a_broken_picture_is_found(self):
        require(shutil.which("rsvg-convert"), NO_RSVG)
        broken = os.path.join(self.work, "broken.svg")
        with open(broken, "w") as f:
            f.write('<svg xmlns="http://www.w3.org/2000/svg" width="10" height="10"><rect width="5"</svg>\n')
        self.assertRaises(ElementTree.ParseError, ElementTree.parse, broken)
        self.assertIsNone(drawn(broken, self.work)[0])


# A run's record (bench/benchmark-figures.json's form, the figures the chart
# reads) and a lab record (bench/usb-figures.json's): amd64 and arm64.
BENCHMARK = {"machine": "x86_64, 2 cores", "runs": 30, "rows": [
    {"name": "floor", "chart label": "floor (only exits)", "time": {"median": 0.25}},
    {"name": "empty", "chart label": "empty static C++ program, glibc", "time": {"median": 0.45}},
    {"name": "pinpeek 3", "chart label": "pinpeek 3 (255)", "time": {"median": 0.26}},
    {"name": "pyserial", "chart label": "pyserial (254)", "time": {"median": 16.7}}]}
USB = {"recorded": "2026-12-26", "architectures": [
    {"architecture": "amd64", "kernel": "6.1.0-59-amd64", "first reads": [], "adapters": [
        {"adapter": "FT232R", "driver": "ftdi_sio", "at 9600": [29, 28, 38], "saved at speed 0": [27, 26, 31]},
        {"adapter": "PL2303", "driver": "pl2303", "at 9600": [54, 51, 56], "saved at speed 0": [53, 50, 55]}]},
    {"architecture": "arm64", "kernel": "6.1.0-59-arm64", "first reads": [], "adapters": [
        {"adapter": "FT232R", "driver": "ftdi_sio", "at 9600": [61, 55, 70], "saved at speed 0": [58, 52, 66]}]}]}


class Chart(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="pinpeek chart's com ")
        self.addCleanup(shutil.rmtree, self.work)
        self.records = []
        for name, record in (("benchmark.json", BENCHMARK), ("usb.json", USB)):
            path = os.path.join(self.work, name)
            with open(path, "w") as f:
                json.dump(record, f)
            self.records.append(path)

    def start_drawing(self, svg, environment=None):
        command = [PYTHON, os.path.join(SOURCE_DIR, "bench", "chart.py"), "--benchmark", self.records[0],
                   "--usb", self.records[1], "--svg", svg]
        return subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                env=environment)

    def draw(self, svg, environment=None):
        drawing = self.start_drawing(svg, environment)
        stdout, stderr = drawing.communicate()
        return subprocess.CompletedProcess(drawing.args, drawing.returncode, stdout, stderr)

    def chart_module(self):
        # bench/ is no package: the module is loaded from its file.
        spec = importlib.util.spec_from_file_location("chart", os.path.join(SOURCE_DIR, "bench", "chart.py"))
        chart = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(chart)
        return chart

    def test_the_chart_draws_every_row_and_the_same_bytes_again(self):
        require(self.chart_module().missing() is None, "python3-matplotlib is not installed")
        first, second = os.path.join(self.work, "first.svg"), os.path.join(self.work, "second.svg")
        # Two processes side by side: the same bytes whatever else runs.
        drawings = [self.start_drawing(svg) for svg in (first, second)]
        for drawing in drawings:
            stdout, stderr = drawing.communicate()
            self.assertEqual(drawing.returncode, 0, stdout + stderr)
        with open(first, "rb") as f, open(second, "rb") as g:
            text = f.read()
            self.assertEqual(text, g.read(), "the same figures drew different bytes")
        self.assertNotIn(b"<dc:date>", text)
        root = ElementTree.fromstring(text)
        self.assertEqual(root.tag, SVG)
        # matplotlib writes each text it draws as paths, after a comment
        # holding the text: the rows' names and their figures.
        texts = re.findall(r"<!-- (.*?) -->", text.decode())
        for row in ("floor (only exits)", "empty static C++ program, glibc", "pinpeek 3 (255)", "pyserial (254)",
                    "0.250 ms", "0.450 ms", "16.7 ms", "FT232R, amd64, 6.1", "FT232R, arm64, 6.1",
                    "PL2303, amd64, 6.1",
                    "29 ms", "27 ms", "61 ms", "58 ms", "54 ms", "53 ms"):
            self.assertIn(row, texts)
        if shutil.which("rsvg-convert"):
            png, errors = drawn(first, self.work)
            self.assertIsNotNone(png, errors)

    def test_without_matplotlib_it_names_it_and_draws_nothing(self):
        # A matplotlib that cannot be imported, first on the path.
        hidden = os.path.join(self.work, "hidden")
        os.makedirs(os.path.join(hidden, "matplotlib"))
        with open(os.path.join(hidden, "matplotlib", "__init__.py"), "w") as f:
            f.write("raise ImportError('hidden by the test')\n")
        svg = os.path.join(self.work, "none.svg")
        result = self.draw(svg, dict(os.environ, PYTHONPATH=hidden))
        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
        self.assertEqual(result.stdout, "chart: python3-matplotlib is not installed: no chart drawn\n")
        self.assertFalse(os.path.exists(svg))


if __name__ == "__main__":
    SOURCE_DIR = checkout_argument(__doc__)
    run_checks("Pictures", "Chart")
