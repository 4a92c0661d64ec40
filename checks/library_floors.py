#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""The tool's libraries follow the floors: each one's undefined names are
looked up among the names the tool's other targets define (nm), and a name
it takes from a target on its own floor or above (a call back up, or
across) fails the test, as does any cycle among them. Each tree's targets,
floors, files and nm come from its tool_layers.txt (cmake/tool_layers.cmake);
the report says which target defines what, and what each takes from which.

The files' names follow the floors too (CONTRIBUTING.md, the naming rule):
a layer's file (floor 1) is a platform's, NAME-PLATFORM.cc; a file above
the layers names no platform; and the tables (floor 0), whatever platform
a file of theirs knows about, are the same files in every tree.

Usage: library_floors.py BUILD_DIR [BUILD_DIR...] (each tree of the tool)
"""

import concurrent.futures
import os
import subprocess
import sys
from typing import NamedTuple


class Target(NamedTuple):
    name: str
    floor: int
    files: list
    sources: list  # the source files' names


def platform_of(source):
    """The platform a source file's name gives (NAME-PLATFORM.cc), or None."""
    stem = os.path.basename(source).rsplit(".", 1)[0]
    return stem.rsplit("-", 1)[1] if "-" in stem else None


def read_layers(build_dir):
    """(nm, the targets in their order) of one tree."""
    nm, targets, sources = None, [], {}
    with open(os.path.join(build_dir, "tool_layers.txt"), encoding="utf-8") as layers:
        for line in layers:
            fields = line.rstrip("\n").split("\t")
            if fields[0] == "nm":
                nm = fields[1]
            elif fields[0] == "target":
                targets.append(Target(name=fields[1], floor=int(fields[2]), files=fields[3:], sources=[]))
            elif fields[0] == "source":
                sources.setdefault(fields[1], []).append(os.path.basename(fields[2]))
    return nm, [target._replace(sources=sorted(set(sources.get(target.name, [])))) for target in targets]


def naming_problems(trees):
    """Where the files' names break the naming rule, across the trees
    ({build dir: targets})."""
    problems, tables = [], {}
    for build_dir, targets in trees.items():
        for target in targets:
            for source in target.sources:
                if target.floor == 1 and platform_of(source) is None:
                    problems.append("%s: %s is a layer's file (floor 1, %s) and names no platform: "
                                    "NAME-PLATFORM.cc" % (build_dir, source, target.name))
                if target.floor > 1 and platform_of(source) is not None:
                    problems.append("%s: %s names a platform, above the layers (floor %d, %s)"
                                    % (build_dir, source, target.floor, target.name))
            if target.floor == 0:
                tables[build_dir] = set(target.sources)
    every = set().union(*tables.values()) if tables else set()
    for build_dir, sources in tables.items():
        for source in sorted(every - sources):
            problems.append("%s: the tables (floor 0) lack %s, which another tree builds: the tables are "
                            "the same files on every platform" % (build_dir, source))
    return problems


def symbols(nm, files):
    """({mangled name: readable name} of the global names `files` define,
    the same of those they leave undefined): one listing, mangled and
    demangled."""
    command = [nm, "-P", "--no-sort", "--extern-only"]
    mangled = subprocess.run(command + files, capture_output=True, text=True, check=True).stdout
    readable = subprocess.run(command + ["-C"] + files, capture_output=True, text=True,
                              check=True).stdout
    defined, undefined = {}, {}
    for plain, shown in zip(mangled.splitlines(), readable.splitlines()):
        fields = plain.split()
        # "NAME TYPE [VALUE [SIZE]]"; an archive's member headers end in ":".
        if len(fields) < 2 or plain.endswith(":"):
            continue
        # U: undefined; w, v: weak and undefined (W and V are defined).
        names = undefined if fields[1] in ("U", "w", "v") else defined
        names[fields[0]] = shown.rsplit(None, len(fields) - 1)[0]
    return defined, undefined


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
    """The tree's problems, and its report."""
    nm, targets = read_layers(build_dir)
    with concurrent.futures.ThreadPoolExecutor() as pool:
        listed = dict(zip([target.name for target in targets],
                          pool.map(lambda target: symbols(nm, target.files), targets)))
    defined = {name: names[0] for name, names in listed.items()}
    undefined_of = {name: names[1] for name, names in listed.items()}
    problems, edges, report = [], {}, []
    report.append("%s:" % build_dir)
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
        report.append("  floor %d  %s" % (target.floor, target.name))
        report.append("    defines, for the others: %s" % (", ".join(used_by_others) or "nothing"))
        for definer in sorted(taken, key=lambda name: [t.name for t in targets].index(name)):
            report.append("    takes from %s: %s" % (definer, ", ".join(sorted(taken[definer]))))
    found = cycle(edges)
    if found:
        problems.append("a cycle: " + " -> ".join(found))
    return problems, "\n".join(report)


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    problems = naming_problems({build_dir: read_layers(build_dir)[1] for build_dir in sys.argv[1:]})
    # The trees side by side: each is nm's runs, mostly waiting.
    with concurrent.futures.ThreadPoolExecutor() as pool:
        for tree_problems, report in pool.map(check_tree, sys.argv[1:]):
            print(report)
            problems += tree_problems
    if problems:
        print("\n".join(problems))
        return 1
    print("every target takes names from the floors below it only, and the files' names follow them")
    return 0


if __name__ == "__main__":
    sys.exit(main())
