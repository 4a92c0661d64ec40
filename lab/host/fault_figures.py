# SPDX-License-Identifier: MIT
"""The soak's figures: the unplug table and the contention figures, read
from the rig's `# figures ...` notes, and written into their own
generated parts of BENCHMARKS.md (`unplug`, `contention`), which no other
run touches."""

import datetime
import platform

from pinpeek_harness import generated_parts

FIGURES_NOTE = "# figures "


def figures(tap_lines, kind):
    """The figures notes of `kind` ("unplug", "contention"), each a dict of
    its key=value words."""
    prefix = FIGURES_NOTE + kind + " "
    return [dict(word.split("=", 1) for word in line[len(prefix):].split() if "=" in word)
            for line in tap_lines if line.startswith(prefix)]


def unplug_table(rows):
    lines = ["| adapter | instants tried | runs | each status seen | longest time from unplug to exit | kernel warnings |",
             "|---|---|---|---|---|---|"]
    for row in rows:
        seen = ", ".join("%s × %s" % tuple(part.split("x", 1)) for part in row["statuses"].split(",")
                         if "x" in part) or "-"
        lines.append("| %s | %s | %s | %s | %s ms | %s |" % (
            row["adapter"], row["instants"], row["runs"], seen, row["longest_ms"], row["warnings"]))
    return lines


def contention_table(rows):
    lines = ["| port | callers × runs | lock collisions (255) | collision rate | slowest run "
             "| slowest 255 | runs over 250 ms |",
             "|---|---|---|---|---|---|---|"]
    for row in rows:
        slowest_255 = "%s ms" % row["slowest_255_ms"] if int(row["collisions"]) else "-"
        lines.append("| %s | %s × %d | %s | %.1f %% | %s ms | %s | %.1f %% |" % (
            row["port"].replace("_", " "), row["callers"], int(row["runs"]) // int(row["callers"]),
            row["collisions"], 100 * float(row["rate"]), row["slowest_ms"], slowest_255,
            100 * float(row["over_250ms"])))
    return lines


def stamp(kernel):
    return "Written by `ctest -L soak` on %s (%s, guest kernel %s)." % (
        datetime.date.today().isoformat(), platform.machine(), kernel)


def rewrite_part(path, name, lines):
    """Replaces the content of the part `name` (`<!-- generated: NAME -->`)
    with `lines`, a blank line around them; raises KeyError when the file
    lacks the part."""
    generated_parts.rewrite(path, name, "\n" + "\n".join(lines) + "\n\n")


def write_figures(path, tap_lines, kernel):
    """Writes each part whose figures the lines hold; returns the parts
    written."""
    written = []
    unplug = figures(tap_lines, "unplug")
    if unplug:
        rewrite_part(path, "unplug", [stamp(kernel), ""] + unplug_table(unplug))
        written.append("unplug")
    contention = figures(tap_lines, "contention")
    if contention:
        rewrite_part(path, "contention", [stamp(kernel), ""] + contention_table(contention))
        written.append("contention")
    return written
