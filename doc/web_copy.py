#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Makes the manual page's web copy, doc/pinpeek.1.md, from doc/pinpeek.1:
pandoc reads the roff page, and this script shapes what it read into
Markdown that reads well where the sources are browsed: one top heading,
the page's sections below it, each option and exit status an item of a list,
the examples as fenced code blocks with their language, and the page's
links (relative to the sources' top) made relative to doc/.

Usage: web_copy.py [--page PAGE] [--output FILE]
       (PAGE doc/pinpeek.1, FILE doc/pinpeek.1.md by default)
"""

import argparse
import json
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
PAGE = os.path.join(HERE, "pinpeek.1")
WEB_COPY = os.path.join(HERE, "pinpeek.1.md")

TITLE = "pinpeek(1)"
# The contributor's part of the note is for the sources alone: the
# installed copy leaves it out (packaging/installed_document.cmake).
NOTE = ("The manual page, as `man pinpeek` shows it.\n\n"
        "<!-- in the sources only: begin -->\n\n"
        "This copy is made from [pinpeek.1](pinpeek.1) by `doc/web_copy.py`: edit the page, then run it.\n\n"
        "<!-- in the sources only: end -->")


def markdown_blocks(markdown):
    """Pandoc's reading of a piece of Markdown, as blocks."""
    read = subprocess.run(["pandoc", "-f", "gfm", "-t", "json"], input=markdown, capture_output=True,
                          text=True, check=True)
    return json.loads(read.stdout)["blocks"]


def code_language(code):
    return "bat" if "@echo off" in code or "errorlevel" in code else "sh"


def shape_link(target):
    """A link of the page, relative to the sources' top, as seen from doc/."""
    if target.startswith("#") or "://" in target:
        return target
    return "../" + target


def join_emphasis(inlines):
    """Bold and italic pieces of one word (**COM***n***:**, as pandoc writes
    the page's .BI) as one bold span holding the italic ones, which Markdown
    readers parse as meant."""
    joined = []
    for inline in inlines:
        previous = joined[-1] if joined else None
        if (previous and previous["t"] in ("Strong", "Emph") and inline["t"] in ("Strong", "Emph")
                and "Strong" in (previous["t"], inline["t"])):
            pieces = previous["c"] if previous["t"] == "Strong" else [previous]
            pieces = pieces + (inline["c"] if inline["t"] == "Strong" else [inline])
            joined[-1] = {"t": "Strong", "c": pieces}
        else:
            joined.append(inline)
    return joined


def shape_inlines(inlines):
    inlines = join_emphasis(inlines)
    for inline in inlines:
        if inline["t"] == "Link":
            attributes, content, (target, title) = inline["c"]
            inline["c"] = [attributes, shape_inlines(content), [shape_link(target), title]]
        elif inline["t"] in ("Strong", "Emph"):
            inline["c"] = shape_inlines(inline["c"])
    return inlines


def tighten_lists(markdown):
    """pandoc indents a list item's text to the next tab stop ("-   item");
    Markdown linters want one space after the marker, and the item's other
    lines indented to match."""
    lines, in_item = [], False
    for line in markdown.split("\n"):
        if line.startswith("-   "):
            line, in_item = "- " + line[4:], True
        elif in_item and line.startswith("    "):
            line = line[2:]
        elif line and not line.startswith(" "):
            in_item = False
        lines.append(line)
    return "\n".join(lines)


def shape_blocks(blocks):
    shaped = []
    for block in blocks:
        kind = block["t"]
        if kind == "Header":
            level, attributes, inlines = block["c"]
            # Below the one top heading.
            shaped.append({"t": "Header", "c": [level + 1, attributes, shape_inlines(inlines)]})
        elif kind == "BlockQuote" and all(inner["t"] == "CodeBlock" for inner in block["c"]):
            # An indented example (.RS .EX): a fenced block with its language.
            for inner in block["c"]:
                (identifier, _, pairs), code = inner["c"]
                shaped.append({"t": "CodeBlock", "c": [[identifier, [code_language(code)], pairs], code]})
        elif kind == "DefinitionList":
            # Markdown has no definition list: "- term: definition".
            items = []
            for term, definitions in block["c"]:
                body = shape_blocks([inner for definition in definitions for inner in definition])
                if body and body[0]["t"] in ("Para", "Plain"):
                    first, rest = body[0]["c"], body[1:]
                else:
                    first, rest = [], body
                lead = shape_inlines(term) + [{"t": "Str", "c": ":"}, {"t": "Space"}] + first
                items.append([{"t": "Para", "c": lead}] + rest)
            shaped.append({"t": "BulletList", "c": items})
        elif kind in ("Para", "Plain"):
            shaped.append({"t": kind, "c": shape_inlines(block["c"])})
        else:
            shaped.append(block)
    return shaped


def render(page):
    """The web copy of PAGE, as text."""
    read = subprocess.run(["pandoc", "-f", "man", "-t", "json", page], capture_output=True, text=True,
                          check=True)
    document = json.loads(read.stdout)
    document["meta"] = {}
    document["blocks"] = (markdown_blocks("# %s\n\n%s\n" % (TITLE, NOTE))
                          + shape_blocks(document["blocks"]))
    written = subprocess.run(["pandoc", "-f", "json", "-t", "gfm", "--columns", "79"],
                             input=json.dumps(document), capture_output=True, text=True, check=True)
    return tighten_lists(written.stdout)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--page", default=PAGE)
    parser.add_argument("--output", default=WEB_COPY)
    arguments = parser.parse_args()
    copy = render(arguments.page)
    with open(arguments.output, "w", encoding="utf-8") as f:
        f.write(copy)


if __name__ == "__main__":
    sys.exit(main())
