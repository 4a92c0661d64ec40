#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Every relative link of the documents a package installs resolves inside
the unpacked package: each Markdown link and image to a file there (and to
a heading of it, where it names one), each link of the manual page (.UR)
likewise; web links and mailto: are left alone. Prints each broken link
and ends 1 where there is one.

Usage: package_links.py UNPACKED_DIR
"""

import gzip
import os
import re
import sys
import unicodedata

LINK = re.compile(r"!?\[([^\]]*)\]\(([^)\s]*)\)")
FENCE = re.compile(r"^\s*(```|~~~)")
MANUAL_LINK = re.compile(r"^\.UR (\S+)", re.M)


def prose(text):
    """The document without its fenced blocks and code spans."""
    kept, fenced = [], False
    for line in text.split("\n"):
        if FENCE.match(line):
            fenced = not fenced
            continue
        if not fenced:
            kept.append(re.sub(r"`+[^`]*`+", "", line))
    return "\n".join(kept)


def anchors(text):
    """The anchors of a Markdown document's headings, as GitHub makes them."""
    found = set()
    for line in prose(text).split("\n"):
        heading = re.match(r"^#{1,6}\s+(.*?)\s*#*\s*$", line)
        if not heading:
            continue
        words = LINK.sub(r"\1", heading.group(1)).replace("*", "").strip().lower()
        base = "".join(c for c in words if c in "-_ " or unicodedata.category(c)[0] in "LNM")
        base = base.replace(" ", "-")
        anchor, repeat = base, 0
        while anchor in found:
            repeat += 1
            anchor = "%s-%d" % (base, repeat)
        found.add(anchor)
    return found


def read(path):
    opener = gzip.open if path.endswith(".gz") else open
    with opener(path, "rt", encoding="utf-8") as f:
        return f.read()


def broken_links(root):
    root = os.path.realpath(root)
    broken = []
    for folder, _, names in os.walk(root):
        for name in sorted(names):
            path = os.path.join(folder, name)
            shown = os.path.relpath(path, root)
            if name.endswith(".md"):
                targets = [target for _, target in LINK.findall(prose(read(path)))]
            elif re.search(r"\.\d(\.gz)?$", name):
                targets = MANUAL_LINK.findall(read(path))
            else:
                continue
            for target in targets:
                if re.match(r"^[a-z]+:", target):
                    continue
                file_part, _, anchor = target.partition("#")
                linked = os.path.realpath(os.path.join(folder, file_part)) if file_part else path
                if not linked.startswith(root + os.sep) or not os.path.isfile(linked):
                    broken.append("%s: %s: no such file in the package" % (shown, target))
                elif anchor and linked.endswith(".md") and anchor not in anchors(read(linked)):
                    broken.append("%s: %s: no such heading" % (shown, target))
    return broken


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    broken = broken_links(sys.argv[1])
    for line in broken:
        print("broken link: " + line)
    return 1 if broken else 0


if __name__ == "__main__":
    sys.exit(main())
