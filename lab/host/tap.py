# SPDX-License-Identifier: MIT
"""The rig's report as the host reads it: TAP as kselftest writes it
(lab/rig/common/lab_report.h writes it), taken from a guest's console,
where the kernel's own lines come between."""

import re
from typing import NamedTuple

VERSION = "TAP version 13"
POINT = re.compile(r"^(ok|not ok) (\d+)(?: (.*?))?(?: # (SKIP)\b ?(.*))?$")
PLAN = re.compile(r"^1\.\.(\d+)$")
BAIL_OUT = "Bail out!"


class Point(NamedTuple):
    number: int
    ok: bool
    name: str
    skip: str  # the reason of a SKIP, else None


def tap_lines(console):
    """The TAP lines of a console (the version, points, plans, notes and
    bail-outs), stripped: the rest is the kernel's and QEMU's."""
    lines = []
    for line in console.splitlines():
        line = line.strip()
        if (line == VERSION or line.startswith(("ok ", "not ok ", "# ", BAIL_OUT)) or line == "#"
                or PLAN.match(line)):
            lines.append(line)
    return lines


def points(lines):
    found = []
    for line in lines:
        match = POINT.match(line)
        if match:
            found.append(Point(int(match.group(2)), match.group(1) == "ok", match.group(3) or "",
                               match.group(5) if match.group(4) else None))
    return found


def problems(lines):
    """What keeps the report from passing: a missing version or plan, a plan
    that is not the points' count, points out of order, a not ok, a
    bail-out. Empty when every announced verdict came and passed."""
    found = []
    if VERSION not in lines:
        found.append("no %r line: the rig did not start" % VERSION)
    found += [line for line in lines if line.startswith(BAIL_OUT)]
    plans = [int(PLAN.match(line).group(1)) for line in lines if PLAN.match(line)]
    given = points(lines)
    if len(plans) != 1:
        found.append("%d plans (1..N), not one: the rig did not end its report" % len(plans))
    elif plans[0] == 0 or plans[0] != len(given):
        found.append("the plan announced %d verdicts, %d came" % (plans[0], len(given)))
    numbers = [point.number for point in given]
    if numbers != list(range(1, len(given) + 1)):
        found.append("the verdicts are not numbered 1..%d in order" % len(given))
    found += ["not ok %d %s" % (point.number, point.name) for point in given if not point.ok]
    return found
