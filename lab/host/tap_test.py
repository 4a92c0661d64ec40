#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""The host's reading of the rig's TAP (tap.py): a console passes only when
the rig started, every verdict its plan announced came in order, each ok
(a SKIP with its reason is ok), and nothing bailed out; the kernel's lines
between are not the rig's.

Usage: tap_test.py [unittest options]
"""

import sys
import unittest

sys.dont_write_bytecode = True  # no __pycache__ in the checkout

import tap  # noqa: E402

KERNEL = "[    1.234567] usb 1-1: new full-speed USB device number 2 using dummy_hcd"
PASSING = ["# guest kernel 6.1.0-59-amd64", "TAP version 13", KERNEL, "ok 1 first (12 ms)",
           "# ft232r: a note", "ok 2 second # SKIP the run ended (exit 1) before the instant came",
           "1..2", "# Totals: pass:1 fail:0 skip:1", "# rig exit status 0"]

# Each row: a console's lines, and the problems the host must find (empty:
# it passes).
CASES = [
    {"name": "every verdict came and passed", "console": PASSING, "problems": []},
    {"name": "carriage returns of the guest's console", "console": [line + "\r" for line in PASSING],
     "problems": []},
    {"name": "a verdict failed", "console": ["TAP version 13", "# second: exit status 0, expected 1",
                                             "ok 1 first", "not ok 2 second", "1..2"],
     "problems": ["not ok 2 second"]},
    {"name": "the rig ended before its plan", "console": ["TAP version 13", "ok 1 first"],
     "problems": ["0 plans (1..N), not one: the rig did not end its report"]},
    {"name": "fewer verdicts than announced", "console": ["TAP version 13", "ok 1 first", "1..3"],
     "problems": ["the plan announced 3 verdicts, 1 came"]},
    {"name": "no verdicts at all", "console": ["TAP version 13", "1..0"],
     "problems": ["the plan announced 0 verdicts, 0 came"]},
    {"name": "out of order", "console": ["TAP version 13", "ok 2 second", "ok 1 first", "1..2"],
     "problems": ["the verdicts are not numbered 1..2 in order"]},
    {"name": "a bail-out", "console": ["Bail out! insmod dummy_hcd", "TAP version 13", "ok 1 first", "1..1"],
     "problems": ["Bail out! insmod dummy_hcd"]},
    {"name": "the rig never started", "console": ["# guest kernel 6.1.0-59-amd64", KERNEL],
     "problems": ["no 'TAP version 13' line: the rig did not start",
                  "0 plans (1..N), not one: the rig did not end its report"]},
]


class TapReading(unittest.TestCase):
    def test_each_console(self):
        for row in CASES:
            with self.subTest(row["name"]):
                self.assertEqual(tap.problems(tap.tap_lines("\n".join(row["console"]))), row["problems"])

    def test_points_and_notes_are_kept_apart_from_the_kernel_s_lines(self):
        lines = tap.tap_lines("\n".join(PASSING))
        self.assertEqual(tap.points(lines), [
            tap.Point(number=1, ok=True, name="first (12 ms)", skip=None),
            tap.Point(number=2, ok=True, name="second", skip="the run ended (exit 1) before the instant came")])
        self.assertIn("# ft232r: a note", lines)
        self.assertNotIn(KERNEL, lines)


if __name__ == "__main__":
    unittest.main()
