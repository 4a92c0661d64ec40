#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""The rig's include floors: each folder of lab/rig/ includes only its own
headers and those of the floors below it, no header reaches itself through
others, and none of the tool's own headers: the rig closes its own ports and
links nothing of the tool. A header the build makes from a template
(common/tool_output.h from common/tool_output.h.in) is the template's.
Checked on the real tree, and on small trees that each hold one fault.

Usage: include_floors.py [unittest options]
"""

import os
import re
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True  # no __pycache__ in the checkout

RIG = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "rig")
# The floors, lowest first; "." is the rig's entry, above them all.
FLOORS = ["common", "uart", "gadget", "chips", "usb", "faults", "."]
INCLUDE = re.compile(r'^#include "([^"]+)"', re.M)


def sources(rig):
    """Every .cc and .h below `rig` (a template .h.in as the header it
    makes), as paths relative to it."""
    found = []
    for directory, _, names in os.walk(rig):
        found += [os.path.relpath(os.path.join(directory, name[:-3] if name.endswith(".h.in") else name), rig)
                  for name in names if name.endswith((".cc", ".h", ".h.in"))]
    return sorted(found)


def source_file(rig, path):
    """The file that holds `path`: itself, or the template it is made from."""
    made = os.path.join(rig, path + ".in")
    return made if path.endswith(".h") and os.path.isfile(made) else os.path.join(rig, path)


def floor(path):
    folder = os.path.dirname(path) or "."
    return FLOORS.index(folder) if folder in FLOORS else None


def problems(rig):
    """What breaks the floors in the tree `rig`, one line each."""
    found, graph = [], {}
    for path in sources(rig):
        if floor(path) is None:
            found.append("%s: %s is no floor of FLOORS" % (path, os.path.dirname(path)))
            continue
        with open(source_file(rig, path), encoding="utf-8") as f:
            included = INCLUDE.findall(f.read())
        graph[path] = []
        for name in included:
            if not os.path.isfile(source_file(rig, name)):
                found.append("%s: includes \"%s\", no header of the rig" % (path, name))
            elif floor(name) is None or floor(name) > floor(path):
                found.append("%s: includes \"%s\", of a higher floor" % (path, name))
            else:
                graph[path].append(name)
    # A circle within a floor: a header that reaches itself.
    for start in graph:
        seen, todo = set(), list(graph[start])
        while todo:
            name = todo.pop()
            if name == start:
                found.append("%s: reaches itself through its includes" % start)
                break
            if name not in seen:
                seen.add(name)
                todo += graph.get(name, [])
    return found


class IncludeFloors(unittest.TestCase):
    def test_the_rig_keeps_its_floors(self):
        self.assertEqual(problems(RIG), [])

    # Each row: a tree of files (path -> includes), and the one problem
    # that must be found in it.
    FAULTS = [
        {"name": "lower includes higher",
         "tree": {"common/a.h": [], "usb/b.h": [], "common/c.cc": ["usb/b.h"]},
         "problem": 'common/c.cc: includes "usb/b.h", of a higher floor'},
        {"name": "a circle",
         "tree": {"chips/a.h": ["chips/b.h"], "chips/b.h": ["chips/a.h"]},
         "problem": "chips/a.h: reaches itself through its includes"},
        {"name": "a header of the tool's",
         "tree": {"usb/a.cc": ["serial_port.h"]},
         "problem": 'usb/a.cc: includes "serial_port.h", no header of the rig'},
        {"name": "a made header that includes higher",
         "tree": {"common/made.h.in": ["usb/b.h"], "usb/b.h": [], "usb/c.cc": ["common/made.h"]},
         "problem": 'common/made.h: includes "usb/b.h", of a higher floor'},
        {"name": "a folder of no floor",
         "tree": {"extra/a.h": []},
         "problem": "extra/a.h: extra is no floor of FLOORS"},
    ]

    def test_each_fault_is_found(self):
        for row in self.FAULTS:
            with self.subTest(row["name"]), tempfile.TemporaryDirectory() as rig:
                for path, includes in row["tree"].items():
                    os.makedirs(os.path.join(rig, os.path.dirname(path)), exist_ok=True)
                    with open(os.path.join(rig, path), "w", encoding="utf-8") as f:
                        f.write("".join('#include "%s"\n' % name for name in includes))
                self.assertIn(row["problem"], problems(rig))


if __name__ == "__main__":
    unittest.main()
