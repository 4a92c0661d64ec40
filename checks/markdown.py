#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""The Markdown documents: every tracked .md file passes markdownlint-cli2
with the project's config (.markdownlint-cli2.jsonc; scripts/setup installs
the pinned linter from npm into build/tools), and every relative link and
#anchor in them resolves, offline (external links are not fetched).

An anchor is a heading's GitHub anchor: its text, lower-cased, with
punctuation removed and each space made a hyphen, and -1, -2 ... on repeats;
or an HTML id or name. A link's file must be one git tracks (what a reader
of the repository sees), an anchor into a file that is no Markdown one of
GitHub's line anchors (#L12, #L12-L20).

Usage: markdown.py SOURCE_DIR [CASE...]   (cases: Lint LintRules Links LinkRules)
"""

import os
import re
import shutil
import subprocess
import tempfile
import unicodedata
import unittest
import urllib.parse

from pinpeek_harness import checkout_argument, require, run_checks, tracked_files, walked_files

SOURCE_DIR = None  # the checkout, from the command line
CONFIG = ".markdownlint-cli2.jsonc"
# Where scripts/setup installs the linter, below the checkout (git-ignored).
LINTER = os.path.join("build", "tools", "markdownlint-cli2", "node_modules", ".bin", "markdownlint-cli2")

FENCE = re.compile(r"^ {0,3}(`{3,}|~{3,})")
ATX_HEADING = re.compile(r"^ {0,3}#{1,6}(?:[ \t]+(.*?))?(?:[ \t]+#+)?[ \t]*$")
SETEXT_UNDERLINE = re.compile(r"^ {0,3}(=+|-+)[ \t]*$")
CODE_SPAN = re.compile(r"(`+)(.+?)\1")
# A link's or image's target: `](target)` or `](target "title")`, a
# reference definition, an HTML href or src.
INLINE_TARGET = re.compile(r"\]\(\s*<?([^)\s>]*)>?(?:\s+(?:\"[^\"]*\"|'[^']*'))?\s*\)")
REFERENCE_DEFINITION = re.compile(r"^ {0,3}\[[^\]]+\]:\s*<?([^\s>]+)>?")
HTML_TARGET = re.compile(r"""\b(?:href|src)\s*=\s*["']([^"']*)["']""")
HTML_ANCHOR = re.compile(r"""<[a-zA-Z][^>]*\b(?:id|name)\s*=\s*["']([^"']+)["']""")
EXTERNAL = re.compile(r"^(?:[a-zA-Z][a-zA-Z0-9+.-]*:|//)")
LINE_ANCHOR = re.compile(r"^L(\d+)(?:-L(\d+))?$")


def markdown_files(root):
    """The .md files git tracks below `root`, or in a tree that is no
    checkout every one but hidden ones and the build trees."""
    listed = tracked_files(root)
    if listed is None:
        listed = walked_files(root)
    return sorted(path for path in listed if path.endswith(".md"))


def lines_outside_fences(text):
    """(line number, line) of the lines outside fenced code blocks."""
    fence = None
    for number, line in enumerate(text.splitlines(), 1):
        marks = FENCE.match(line)
        if fence is None and marks:
            fence = marks.group(1)
        elif fence is not None:
            # A fence closes with at least as many of its marks, and nothing after them.
            if marks and marks.group(1)[0] == fence[0] and len(marks.group(1)) >= len(fence) \
                    and not line.strip()[len(marks.group(1)):].strip():
                fence = None
        else:
            yield number, line


def prose_lines(text):
    """The lines outside fenced code blocks, with their code spans blanked out."""
    for number, line in lines_outside_fences(text):
        yield number, CODE_SPAN.sub(lambda span: " " * len(span.group(0)), line)


def heading_texts(text):
    """The text of each heading (ATX, or setext under a paragraph's line),
    as Markdown source."""
    headings, previous, previous_number = [], None, None
    for number, line in lines_outside_fences(text):
        if previous_number != number - 1:
            previous = None
        previous_number = number
        atx = ATX_HEADING.match(line)
        if atx:
            headings.append(atx.group(1) or "")
            previous = None
        elif previous and SETEXT_UNDERLINE.match(line) and not previous.startswith((" " * 4, "-", "*", ">")):
            headings.append(previous.strip())
            previous = None
        else:
            previous = line if line.strip() else None
    return headings


def rendered(heading):
    """A heading's text as GitHub renders it: links and images as their
    text, code spans as their content, no emphasis marks, no HTML tags."""
    pieces = []
    for index, piece in enumerate(re.split(r"(`+.+?`+)", heading)):
        if index % 2:
            pieces.append(piece.strip("`").strip())
            continue
        piece = re.sub(r"!?\[([^\]]*)\]\([^)]*\)", r"\1", piece)
        piece = re.sub(r"<[^>]+>", "", piece)
        piece = piece.replace("*", "")
        piece = re.sub(r"(?<![\w])_+|_+(?![\w])", "", piece)
        pieces.append(piece)
    return "".join(pieces)


def slug(text):
    """GitHub's anchor of a heading's rendered text."""
    kept = "".join(character for character in text.strip().lower()
                   if character in "-_ " or unicodedata.category(character)[0] in "LNM")
    return kept.replace(" ", "-")


def anchors(text):
    """Every anchor a Markdown document has: its headings' (with -1, -2 ...
    on repeats) and its HTML ids and names."""
    found, seen = set(), {}
    for heading in heading_texts(text):
        base = slug(rendered(heading))
        anchor = base
        while anchor in found:
            seen[base] = seen.get(base, 0) + 1
            anchor = "%s-%d" % (base, seen[base])
        found.add(anchor)
    for _, line in prose_lines(text):
        found.update(HTML_ANCHOR.findall(line))
    return found


def link_targets(text):
    """(line number, target) of every link, image and reference in prose."""
    for number, line in prose_lines(text):
        for pattern in (INLINE_TARGET, REFERENCE_DEFINITION, HTML_TARGET):
            for target in pattern.findall(line):
                yield number, target


def broken_links(root, files):
    """One line per link or anchor in `files` (relative to `root`) that
    does not resolve: "FILE:LINE: TARGET: why"."""
    tracked = tracked_files(root)
    tracked_paths = None if tracked is None else set(tracked)
    tracked_dirs = set()
    for path in tracked or []:
        parent = os.path.dirname(path)
        while parent:
            tracked_dirs.add(parent)
            parent = os.path.dirname(parent)
    texts = {}

    def read(path):
        if path not in texts:
            with open(os.path.join(root, path), encoding="utf-8") as f:
                texts[path] = f.read()
        return texts[path]

    problems = []
    for source in files:
        for number, target in link_targets(read(source)):
            where = "%s:%d: %s: " % (source, number, target)
            if not target or EXTERNAL.match(target):
                continue
            path, _, anchor = target.partition("#")
            path = urllib.parse.unquote(path)
            anchor = urllib.parse.unquote(anchor)
            if path:
                base = root if path.startswith("/") else os.path.join(root, os.path.dirname(source))
                resolved = os.path.normpath(os.path.relpath(os.path.join(base, path.lstrip("/")), root))
                if resolved == os.pardir or resolved.startswith(os.pardir + os.sep):
                    problems.append(where + "lies outside the repository")
                    continue
            else:
                resolved = source
            full = os.path.join(root, resolved)
            if resolved == ".":
                is_file, is_dir = False, True
            elif tracked_paths is not None:
                is_file, is_dir = resolved in tracked_paths, resolved in tracked_dirs
            else:
                is_file, is_dir = os.path.isfile(full), os.path.isdir(full)
            if not (is_file or is_dir):
                problems.append(where + ("no such file" if not os.path.exists(full) else "a file git does not track"))
                continue
            if not anchor:
                continue
            if is_dir:
                readme = os.path.normpath(os.path.join(resolved, "README.md"))
                if (tracked_paths is None and os.path.isfile(os.path.join(root, readme))) or \
                        (tracked_paths is not None and readme in tracked_paths):
                    resolved, is_file = readme, True
                else:
                    problems.append(where + "an anchor into a folder without a README.md")
                    continue
            if resolved.endswith(".md"):
                if anchor not in anchors(read(resolved)):
                    problems.append(where + "no heading or id %s in %s" % (anchor, resolved))
                continue
            line_anchor = LINE_ANCHOR.match(anchor)
            if not line_anchor:
                problems.append(where + "%s is no Markdown file, and #%s is no line anchor (#L12)"
                                % (resolved, anchor))
                continue
            with open(full, "rb") as f:
                line_count = len(f.read().splitlines())
            last = int(line_anchor.group(2) or line_anchor.group(1))
            if not 1 <= int(line_anchor.group(1)) <= last <= line_count:
                problems.append(where + "%s has %d lines" % (resolved, line_count))
    return problems


def linter():
    """The linter's command, or None: the one scripts/setup installed, or
    one on PATH."""
    if shutil.which("node") is None:
        return None
    installed = os.path.join(SOURCE_DIR, LINTER)
    if os.access(installed, os.X_OK):
        return [installed]
    on_path = shutil.which("markdownlint-cli2")
    return [on_path] if on_path else None


NO_LINTER = "markdownlint-cli2 is not installed (bash scripts/setup installs it from npm; it needs nodejs and npm)"


def lint(root, files):
    """markdownlint-cli2 on `files` (relative to `root`, each taken as a
    path, not a glob) with the config at `root`."""
    return subprocess.run(linter() + [":" + path for path in files], cwd=root, capture_output=True, text=True)


class Lint(unittest.TestCase):
    def test_the_documents_pass_the_linter(self):
        require(linter(), NO_LINTER)
        files = markdown_files(SOURCE_DIR)
        self.assertIn("README.md", files)
        result = lint(SOURCE_DIR, files)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)


# A small document of each kind, in a folder with the project's config:
# what the linter must find fault with (rule, document), and a clean one.
LINT_FIXTURES = {
    "clean.md": (None, "# Title\n\nA paragraph with a [link](other.md).\n\n## Part\n\n- one\n- two\n"),
    "skipped_level.md": ("MD001", "# Title\n\n### Too deep\n\nText.\n"),
    "trailing_space.md": ("MD009", "# Title\n\nText. \n"),
    "bare_url.md": ("MD034", "# Title\n\nSee https://example.org for more.\n"),
    "two_titles.md": ("MD025", "# Title\n\nText.\n\n# Another title\n"),
}


class LintRules(unittest.TestCase):
    """The config leaves the linter's rules on: each fixture's fault is found."""

    def test_each_fault_is_found_and_a_clean_document_passes(self):
        require(linter(), NO_LINTER)
        work = tempfile.mkdtemp(prefix="pinpeek lint's com ")
        self.addCleanup(shutil.rmtree, work)
        shutil.copy(os.path.join(SOURCE_DIR, CONFIG), work)
        for name, (rule, text) in LINT_FIXTURES.items():
            with open(os.path.join(work, name), "w") as f:
                f.write(text)
        # One run over every fixture: each file's findings are the lines
        # that start with its name.
        result = lint(work, list(LINT_FIXTURES))
        output = result.stdout + result.stderr
        self.assertNotEqual(result.returncode, 0, output)
        for name, (rule, _) in LINT_FIXTURES.items():
            with self.subTest(name=name):
                found = [line for line in output.splitlines() if line.startswith(name + ":")]
                if rule is None:
                    self.assertEqual(found, [], output)
                else:
                    self.assertTrue(any(" %s/" % rule in line for line in found), output)


class Links(unittest.TestCase):
    def test_every_relative_link_and_anchor_resolves(self):
        files = markdown_files(SOURCE_DIR)
        self.assertIn("README.md", files)
        self.assertEqual(broken_links(SOURCE_DIR, files), [])


# Fixture documents: name -> text; and what the check says of each link.
LINK_FIXTURE = {
    "README.md": "\n".join([
        "# pinpeek's *Guide*: one `--flag`",
        "",
        "## Usage",
        "",
        "Usage",
        "-----",
        "",
        "## A [linked](doc/notes.md) heading",
        "",
        '<a id="kept-here"></a>',
        "",
        "- [fine](#pinpeeks-guide-one---flag)",
        "- [repeat](#usage-1) and [linked](#a-linked-heading) and [html](#kept-here)",
        "- [file and anchor](doc/notes.md#the-notes) [folder](doc/) [line](src/tool.c#L2)",
        "- ![image](doc/picture.svg) [external](https://example.org/#nothing) [mail](mailto:a@b)",
        "- [broken anchor](#no-such-part)",
        "- [broken anchor elsewhere](doc/notes.md#usage)",
        "- [missing file](doc/missing.md)",
        "- [untracked](doc/untracked.md)",
        "- [outside](../README.md)",
        "- [line too far](src/tool.c#L9) [no line anchor](src/tool.c#main)",
        "",
        "`[in code](#not-a-link)`",
        "",
        "```",
        "[in a fence](#not-a-link-either)",
        "```",
        "",
        "[reference]: doc/notes.md#no-such-heading",
        "",
    ]),
    "doc/notes.md": "# The notes\n\nBack to the [guide](../README.md#usage).\n",
    "doc/picture.svg": "<svg/>\n",
    "src/tool.c": "int main(void)\n{ return 0; }\n",
}
UNTRACKED = {"doc/untracked.md": "# Not committed\n"}
EXPECTED_PROBLEMS = [
    "README.md:16: #no-such-part: no heading or id no-such-part in README.md",
    "README.md:17: doc/notes.md#usage: no heading or id usage in doc/notes.md",
    "README.md:18: doc/missing.md: no such file",
    "README.md:19: doc/untracked.md: a file git does not track",
    "README.md:20: ../README.md: lies outside the repository",
    "README.md:21: src/tool.c#L9: src/tool.c has 2 lines",
    "README.md:21: src/tool.c#main: src/tool.c is no Markdown file, and #main is no line anchor (#L12)",
    "README.md:29: doc/notes.md#no-such-heading: no heading or id no-such-heading in doc/notes.md",
]


class LinkRules(unittest.TestCase):
    """The link check against a fixture: a checkout with good links and
    broken ones of every kind."""

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="pinpeek links' com ")
        self.addCleanup(shutil.rmtree, self.root)
        for name, text in list(LINK_FIXTURE.items()) + list(UNTRACKED.items()):
            os.makedirs(os.path.join(self.root, os.path.dirname(name)), exist_ok=True)
            with open(os.path.join(self.root, name), "w") as f:
                f.write(text)

    def test_broken_links_and_anchors_are_found(self):
        require(shutil.which("git"), "git is not installed")
        subprocess.run(["git", "init", "-q"], cwd=self.root, check=True)
        subprocess.run(["git", "add"] + list(LINK_FIXTURE), cwd=self.root, check=True)
        self.assertEqual(markdown_files(self.root), ["README.md", "doc/notes.md"])
        self.assertEqual(broken_links(self.root, markdown_files(self.root)), EXPECTED_PROBLEMS)

    def test_anchors_follow_github(self):
        # heading text -> anchor
        for heading, anchor in (("pinpeek's *Guide*: one `--flag`", "pinpeeks-guide-one---flag"),
                                ("Since the last figures", "since-the-last-figures"),
                                ("USB serial adapters in the lab", "usb-serial-adapters-in-the-lab"),
                                ("A run (9600, B0) & more", "a-run-9600-b0--more"),
                                ("`snake_case` and __bold__", "snake_case-and-bold"),
                                ("Prüfung über Ärger", "prüfung-über-ärger")):
            with self.subTest(heading=heading):
                self.assertEqual(slug(rendered(heading)), anchor)


if __name__ == "__main__":
    SOURCE_DIR = checkout_argument(__doc__)
    run_checks("Lint", "LintRules", "Links", "LinkRules")
