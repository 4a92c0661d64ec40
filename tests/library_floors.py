#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""The tool's libraries follow the floors: each one's undefined names are
looked up among the names the tool's other targets define (nm), and a name
it takes from a target on its own floor or above (a call back up, or
across) fails the test, as does any cycle among them. Each tree's targets,
floors, files and nm come from its tool_layers.txt (cmake/tool_layers.cmake);
the report says which target defines what, and what each takes from which.

Usage: library_floors.py BUILD_DIR [BUILD_DIR...] (each tree of the tool)
"""

import os
import subprocess
import sys
from typing import NamedTuple


class Target(NamedTuple):
    name: str
    floor: int
    files: list


def read_layers(build_dir):
    """(nm, the targets in their order) of one tree."""
    nm, targets = None, []
    with open(os.path.join(build_dir, "tool_layers.txt"), encoding="utf-8") as layers:
        for line in layers:
            fields = line.rstrip("\n").split("\t")
            if fields[0] == "nm":
                nm = fields[1]
            elif fields[0] == "target":
                targets.append(Target(name=fields[1], floor=int(fields[2]), files=fields[3:]))
    return nm, targets


def symbols(nm, files, which):
    """{mangled name: readable name} of the global names `files` define
    (which="defined") or leave undefined (which="undefined")."""
    option = "--defined-only" if which == "defined" else "--undefined-only"
    command = [nm, "-P", "--no-sort", option, "--extern-only"]
    mangled = subprocess.run(command + files, capture_output=True, text=True, check=True).stdout
    readable = subprocess.run(command + ["-C"] + files, capture_output=True, text=True,
                              check=True).stdout
    names = {}
    for plain, shown in zip(mangled.splitlines(), readable.splitlines()):
        fields = plain.split()
        # "NAME TYPE [VALUE [SIZE]]"; an archive's member headers end in ":".
        if len(fields) < 2 or plain.endswith(":"):
            continue
        names[fields[0]] = shown.rsplit(None, len(fields) - 1)[0]
    return names


def cycle(edges):
    """A cycle among the targets, as a list of names, or None."""
    state = {}

    def visit(node, path):
        state[node] = "open"
        for successor in sorted(edges.get(node, ())):
            if state.get(successor) == "open":
                return path[path.index(successor):] + [successor]
            if successor not in state:
                found = visit(successor, path + [successor])
                if found:
                    return found
        state[node] = "done"
        return None

    for node in sorted(edges):
        if node not in state:
            found = visit(node, [node])
            if found:
                return found
    return None


def check_tree(build_dir):
    """Prints the tree's report; returns its problems."""
    nm, targets = read_layers(build_dir)
    defined = {target.name: symbols(nm, target.files, "defined") for target in targets}
    undefined_of = {target.name: symbols(nm, target.files, "undefined") for target in targets}
    problems, edges = [], {}
    print("%s:" % build_dir)
    for target in targets:
        taken = {}
        for name, shown in undefined_of[target.name].items():
            if name in defined[target.name]:
                continue
            definers = [other for other in targets if other.name != target.name
                        and name in defined[other.name]]
            if not definers:
                continue  # the C library's, the runtime's
            lowest = min(definers, key=lambda other: other.floor)
            taken.setdefault(lowest.name, []).append(shown)
            edges.setdefault(target.name, set()).add(lowest.name)
            if lowest.floor >= target.floor:
                problems.append("%s (floor %d) calls %s into %s (floor %d): %s"
                                % (target.name, target.floor,
                                   "up" if lowest.floor > target.floor else "across",
                                   lowest.name, lowest.floor, shown))
        used_by_others = sorted(shown for name, shown in defined[target.name].items()
                                if any(name in undefined_of[other.name] for other in targets
                                       if other.name != target.name))
        print("  floor %d  %s" % (target.floor, target.name))
        print("    defines, for the others: %s" % (", ".join(used_by_others) or "nothing"))
        for definer in sorted(taken, key=lambda name: [t.name for t in targets].index(name)):
            print("    takes from %s: %s" % (definer, ", ".join(sorted(taken[definer]))))
    found = cycle(edges)
    if found:
        problems.append("a cycle: " + " -> ".join(found))
    return problems


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    problems = []
    for build_dir in sys.argv[1:]:
        problems += check_tree(build_dir)
    if problems:
        print("\n".join(problems))
        return 1
    print("every target takes names from the floors below it only")
    return 0


if __name__ == "__main__":
    sys.exit(main())
