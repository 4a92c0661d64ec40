# SPDX-License-Identifier: MIT
"""The generated parts of a document (BENCHMARKS.md): each lies between a
`<!-- generated: NAME begin -->` and a `<!-- generated: NAME end -->` line,
and the run that measures its figures rewrites that part alone (NAME is the
run's: `bench` for bench/run, `usb-figures` for the lab's USB figures, and
whatever other runs add). Parts do not nest, and each name is there once."""

import re

MARK = re.compile(r"^<!-- generated: ([\w-]+) (begin|end) -->$", re.M)


def begin_line(name):
    return "<!-- generated: %s begin -->" % name


def end_line(name):
    return "<!-- generated: %s end -->" % name


def parts(text):
    """{name: (start, end)} of each part's content (the text between its
    two lines, newlines included); raises ValueError where the marks are
    not pairs of one name each."""
    found, open_name, open_at = {}, None, None
    for mark in MARK.finditer(text):
        name, which = mark.groups()
        if which == "begin":
            if open_name is not None:
                raise ValueError("part %s begins inside part %s" % (name, open_name))
            if name in found:
                raise ValueError("part %s is there twice" % name)
            open_name, open_at = name, mark.end() + 1
        else:
            if open_name != name:
                raise ValueError("part %s ends where %s" % (
                    name, "no part is open" if open_name is None else "part %s is open" % open_name))
            found[name] = (open_at, mark.start())
            open_name = None
    if open_name is not None:
        raise ValueError("part %s has no end" % open_name)
    return found


def content(text, name):
    """The content of part `name`; KeyError where there is none."""
    start, end = parts(text)[name]
    return text[start:end]


def replaced(text, name, new_content):
    """`text` with part `name`'s content replaced by `new_content` (ending
    in a newline); every other byte stays as it was."""
    if not new_content.endswith("\n"):
        new_content += "\n"
    found = parts(text)
    if name not in found:
        raise KeyError("the document has no part %s: put its two lines, %s and %s, where it goes"
                       % (name, begin_line(name), end_line(name)))
    start, end = found[name]
    return text[:start] + new_content + text[end:]


def rewrite(path, name, new_content):
    """Rewrites part `name` of the document at `path`."""
    with open(path, encoding="utf-8") as f:
        text = f.read()
    with open(path, "w", encoding="utf-8") as f:
        f.write(replaced(text, name, new_content))
