#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""The documents of an unpacked package read as installed: each README.md's
licence section leads to a file beside it that holds the licence's text
(LICENSE, or the Debian package's copyright file), and says nothing of
pinpeek's sources; each MANUAL.md (the manual page's web copy) keeps
nothing that is for the sources alone, such as how the copy is made.
Prints each fault and ends 1 where there is one.

Usage: installed_documents.py UNPACKED_DIR
"""

import os
import re
import sys

LINK = re.compile(r"\[[^\]]*\]\(([^)\s]*)\)")
LICENCE_TEXT = "Permission is hereby granted, free of charge"
# What the manual's web copy says for the sources alone.
SOURCES_ONLY = ["in the sources only", "web_copy.py", "edit the page"]


def licence_section(text):
    match = re.search(r"^## Licence\n(.*?)(?=^#|\Z)", text, re.M | re.S)
    return match.group(1) if match else None


def readme_faults(path):
    with open(path, encoding="utf-8") as f:
        section = licence_section(f.read())
    if section is None:
        return ["no Licence section"]
    faults = []
    if "pinpeek's sources" in section:
        faults.append("its Licence section points to pinpeek's sources: %r" % section.strip())
    targets = LINK.findall(section)
    if not targets:
        faults.append("its Licence section links to no file: %r" % section.strip())
    for target in targets:
        linked = os.path.join(os.path.dirname(path), target)
        if not os.path.isfile(linked):
            faults.append("its licence link %s leads to no file beside it" % target)
            continue
        with open(linked, encoding="utf-8") as f:
            if LICENCE_TEXT not in re.sub(r"\s+", " ", f.read()):
                faults.append("its licence link %s leads to a file without the licence's text" % target)
    return faults


def manual_faults(path):
    with open(path, encoding="utf-8") as f:
        text = f.read()
    return ["it keeps the sources' note: %s" % words for words in SOURCES_ONLY if words in text]


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    root = sys.argv[1]
    faults, seen = [], set()
    for folder, _, names in os.walk(root):
        for name, check in (("README.md", readme_faults), ("MANUAL.md", manual_faults)):
            if name in names:
                path = os.path.join(folder, name)
                seen.add(name)
                faults += ["%s: %s" % (os.path.relpath(path, root), fault) for fault in check(path)]
    if "MANUAL.md" not in seen:
        faults.append("no MANUAL.md in %s" % root)
    for fault in faults:
        print("installed document: " + fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
