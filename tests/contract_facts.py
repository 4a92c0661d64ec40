#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""The lines and exit statuses the documents show are the ones the tool
writes and returns. The real tool runs once for each of its endings, as the
table of them (harness/pinpeek_harness/endings.txt) says a pty run meets it,
loud and quiet, in the sandbox's private /dev with a pseudo-terminal as COM2
(strace makes its status read succeed where the row says); what it writes, decoded from Windows-1252
with its CR LF, and the status it ends with are then held to each place
that shows them:

  README.md         the exit-status table: status, line, left out with /n
  doc/pinpeek.1     EXIT STATUS, OUTPUT (each line as a template, the
  doc/pinpeek.1.md  status it names, its example), the failure tables
  all of these and  every "status N" of the prose and every status an
  packaging/*.txt   example branches on

and no other document quotes one of the tool's lines. A failure table's
row is a failed status read where its last column names the read
(TIOCMGET, GetCommModemStatus), else a failed open. Each difference is
reported with the file and line to edit.

Usage: contract_facts.py PATH_TO_PINPEEK SOURCE_DIR [unittest options]
"""

import os
import re
import shlex
import shutil
import struct
import subprocess
import unittest
from typing import NamedTuple, Optional

from pinpeek_harness import (ENDINGS, PseudoTerminal, checkout_argument, enter_sandbox, exit_missing,
                             make_private_dev, run_checks, take_argument, tracked_files,
                             unshare_mounts, walked_files)

PINPEEK = None     # set from the command line
SOURCE_DIR = None
COM_NAME = "COM2:"  # the port the documents' example lines name
# How the documents stand for a part of a line: the manual's italics.
PORT, STATE = "{port}", "{state}"
# A port as a document's example line may name it (a number, or any name
# the tool shows as it was given).
ANY_COM_NAME = r"COM[^\s:]+:"

README = "README.md"
MANUAL = "doc/pinpeek.1"
WEB_COPY = "doc/pinpeek.1.md"
ZIP_READMES = ("packaging/README.txt", "packaging/LIESMICH.txt")


# The failures the failure tables' rows are told apart by, as the table of
# endings names them.
STATUS_READ, OPEN = "status_read_failed", "open_failed"


class Outcome(NamedTuple):
    status: int
    line: Optional[str]        # decoded, without its CR LF; None when nothing was written
    quiet_line: Optional[str]  # the same with /n


def decoded(stdout, name):
    if stdout == b"":
        return None
    if not stdout.endswith(b"\r\n") or stdout.count(b"\n") != 1:
        raise AssertionError("%s: the tool wrote %r, not one line ending in CR LF" % (name, stdout))
    return stdout[:-2].decode("cp1252")


def run_tool(ending, arguments, strace):
    port = PseudoTerminal()
    try:
        devices = {ending.pty_device(): port.path}
        command = [PINPEEK] + arguments
        if ending.modem_lines() is not None:
            # Every ioctl succeeds and gives the lines: the status read, and
            # the look at the output queue, which is then not empty.
            poke = struct.pack("<i", ending.modem_lines()).hex()
            command = [strace, "-f", "-qq", "-e", "trace=ioctl",
                       "-e", "inject=ioctl:retval=0:poke_exit=@arg3=" + poke] + command

        def private_dev():
            unshare_mounts()
            make_private_dev(devices)

        run = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, preexec_fn=private_dev, timeout=60)
        return run.returncode, run.stdout
    finally:
        port.close()


def tool_outcomes():
    """{ending: Outcome} of the real tool."""
    strace = shutil.which("strace")
    if strace is None:
        exit_missing("strace is not installed (the report lines need a status read that succeeds)")
    outcomes = {}
    for ending in ENDINGS:
        status, stdout = run_tool(ending, ending.arguments(), strace)
        quiet_status, quiet_stdout = run_tool(ending, ending.arguments() + ["/n"], strace)
        if quiet_status != status:
            raise AssertionError("%s: the tool ended %d, and %d with /n" % (ending.name, status, quiet_status))
        outcomes[ending] = Outcome(status, decoded(stdout, ending.name), decoded(quiet_stdout, ending.name))
    return outcomes


class Tool:
    """What the documents are held to: for each status the tool ends with,
    its line as a template (the port as PORT) and whether /n leaves it out;
    and the templates a document shows: the reports' (the endings whose run
    reads the lines) as one, with their state as STATE."""

    def __init__(self, outcomes):
        self.by_ending = {ending.name: outcome for ending, outcome in outcomes.items()}
        self.templates = {}   # status -> its line, the port as PORT
        self.left_out = {}    # status -> whether /n leaves its line out
        self.shown = {}       # template of the documents -> the statuses it stands for
        for ending, outcome in outcomes.items():
            if outcome.line is None:
                raise AssertionError("%s: the tool wrote no line" % ending.name)
            self.templates[outcome.status] = outcome.line.replace(ending.com_name().decode(), PORT)
            self.left_out[outcome.status] = outcome.quiet_line is None
        reports = sorted({outcome.status for ending, outcome in outcomes.items() if ending.reads_the_lines()})
        errors = sorted({outcome.status for ending, outcome in outcomes.items() if not ending.reads_the_lines()})
        if len(reports) + len(errors) != len(outcomes) or set(reports) & set(errors):
            raise AssertionError("the tool's statuses: %r" % {e.name: o.status for e, o in outcomes.items()})
        self.shown[report_template([self.templates[status] for status in reports])] = reports
        for status in errors:
            self.shown[self.templates[status]] = [status]

    def statuses(self):
        return sorted(self.templates)

    def status_of(self, ending_name):
        return self.by_ending[ending_name].status

    def statuses_of(self, concrete_line):
        """The statuses whose line this is, for any port."""
        return [status for status, template in sorted(self.templates.items())
                if re.fullmatch(re.escape(template).replace(re.escape(PORT), ANY_COM_NAME), concrete_line)]

    def line_for(self, status):
        return self.templates[status].replace(PORT, COM_NAME)

    def shown_template(self, status):
        return next(template for template, statuses in self.shown.items() if status in statuses)


def report_template(lines):
    """The one template of the report lines: the character where they
    differ is the state (a report of one line has none)."""
    first = lines[0]
    differ = sorted({index for line in lines[1:] for index, (a, b) in enumerate(zip(first, line)) if a != b})
    if len(lines) == 1:
        return first
    if any(len(line) != len(first) for line in lines) or len(differ) != 1:
        raise AssertionError("the report lines %r differ in more than the state" % lines)
    return first[:differ[0]] + STATE + first[differ[0] + 1:]


# What a document shows, each with where it is ("README.md:50").
class ShownLine(NamedTuple):
    where: str
    status: int
    line: str                 # concrete, for a port
    left_out: bool            # whether the document says /n leaves it out


class ShownTemplate(NamedTuple):
    where: str
    template: str              # with PORT and STATE
    status: Optional[int]      # the status the text names with it
    left_out: bool
    examples: list             # (where, concrete line)


class ShownStatus(NamedTuple):
    where: str
    status: int
    failure: Optional[str]     # for a failure table's row: STATUS_READ or OPEN


class Document:
    def __init__(self, name, encoding="utf-8"):
        self.name = name
        with open(os.path.join(SOURCE_DIR, name), encoding=encoding) as f:
            self.lines = f.read().splitlines()

    def where(self, index):
        return "%s:%d" % (self.name, index + 1)

    def section(self, heading):
        """(index of the heading, indices of its lines)."""
        level = heading.split(" ")[0]
        start = self.lines.index(heading)
        end = start + 1
        while end < len(self.lines) and not self.lines[end].startswith(level + " "):
            end += 1
        return start, range(start + 1, end)


# The manual page's roff.
ROFF_ESCAPES = (("\\[:o]", "ö"), ("\\(:o", "ö"), ("\\-", "-"), ("\\[rs]", "\\"), ("\\e", "\\"), ("\\&", ""))


def unroff(text):
    for escape, plain in ROFF_ESCAPES:
        text = text.replace(escape, plain)
    return re.sub(r"\\f[BIRP]", "", text)


def macro_parts(line):
    """[(font, text)] of a font macro's line (.B, .BI, .BR ...): each
    argument in turn in the fonts the macro's name alternates."""
    macro, _, rest = line[1:].partition(" ")
    lexer = shlex.shlex(rest, posix=True)
    lexer.whitespace_split, lexer.escape = True, ""
    arguments = [unroff(argument) for argument in lexer]
    if len(macro) == 1:
        return [(macro, " ".join(arguments))]
    return [(macro[index % 2], argument) for index, argument in enumerate(arguments)]


def roff_template(line):
    return "".join("{%s}" % text if font == "I" else text for font, text in macro_parts(line))


STATUS_NAMED = re.compile(r"\(status (\d+)\)")
LEFT_OUT = re.compile(r"\bleft out with\b", re.I)


def manual_facts(page):
    templates, statuses = [], []
    heading, body = page.section(".SH EXIT STATUS")
    for index in body:
        if page.lines[index - 1] == ".TP" and re.fullmatch(r"\.B \d+", page.lines[index]):
            statuses.append(ShownStatus(page.where(index), int(page.lines[index][3:]), None))
    heading, body = page.section(".SH OUTPUT")
    items = [index for index in body if page.lines[index] == ".TP"]
    for item in items:
        tag = item + 1
        end = tag + 1
        while end < body.stop and not re.match(r"\.(TP|PP|SH)\b", page.lines[end]):
            end += 1
        text = " ".join(unroff(page.lines[index]) for index in range(tag + 1, end))
        named = STATUS_NAMED.search(text)
        examples = []
        for index in range(tag + 1, end - 1):
            if page.lines[index].endswith("for instance") and page.lines[index + 1].startswith(".B"):
                bold = [part for font, part in macro_parts(page.lines[index + 1]) if font == "B"]
                examples.append((page.where(index + 1), bold[0]))
        templates.append(ShownTemplate(page.where(tag), roff_template(page.lines[tag]),
                                       int(named.group(1)) if named else None,
                                       bool(LEFT_OUT.search(text)), examples))
    statuses += failure_rows(page, ".SH FAILURES", r"^(\d+)\tT\{$", roff_row_system_says)
    return heading, templates, statuses


def roff_row_system_says(page, index):
    """A failure table row's last column: after the T} that ends its text,
    on that line or, where it is a text block too, up to its own T}."""
    while not page.lines[index].startswith("T}"):
        index += 1
    if not page.lines[index].endswith("\tT{"):
        return page.lines[index]
    end = index + 1
    while not page.lines[end].startswith("T}"):
        end += 1
    return " ".join(page.lines[index + 1:end])


def failure_rows(document, heading, row, system_says):
    """Each row of the failure tables: its status, and which failure it is
    by what the system says (a failed status read, or else a failed open)."""
    shown = []
    for index in document.section(heading)[1]:
        found = re.match(row, document.lines[index])
        if found:
            says = system_says(document, index)
            failure = STATUS_READ if re.search(r"TIOCMGET|GetCommModemStatus", says) else OPEN
            shown.append(ShownStatus(document.where(index), int(found.group(1)), failure))
    return shown


# The web copy's Markdown, as pandoc writes it.
def markdown_template(tag):
    return re.sub(r"\*([^*]+)\*", r"{\1}", re.sub(r"\\(.)", r"\1", tag))


def web_copy_facts(copy):
    templates, statuses = [], []
    heading, body = copy.section("## EXIT STATUS")
    for index in body:
        found = re.match(r"^- \*\*(\d+)\*\*:", copy.lines[index])
        if found:
            statuses.append(ShownStatus(copy.where(index), int(found.group(1)), None))
    heading, body = copy.section("## OUTPUT")
    for index in body:
        if not copy.lines[index].startswith("- **"):
            continue
        end = index + 1
        while end < body.stop and copy.lines[end].startswith("  "):
            end += 1
        text = " ".join(line.strip() for line in copy.lines[index:end])
        tag, body_text = re.match(r"^- \*\*(.+?)\*\*: (.*)$", text).groups()
        named = STATUS_NAMED.search(body_text)
        examples = [(copy.where(number), found.group(1)) for number in range(index, end)
                    for found in matches_from(copy.lines[:end], number, MARKDOWN_EXAMPLE)]
        templates.append(ShownTemplate(copy.where(index), markdown_template(tag),
                                       int(named.group(1)) if named else None,
                                       bool(LEFT_OUT.search(body_text)), examples))
    statuses += failure_rows(copy, "## FAILURES", r"^\| (\d+) +\|",
                             lambda document, index: document.lines[index].split("|")[3])
    return heading, templates, statuses


def readme_lines(readme):
    """The exit-status table's rows: | status | meaning | line |."""
    rows = []
    first = None
    for index in readme.section("## Usage")[1]:
        found = re.match(r"^\| (\d+) \| [^|]+ \| (.*) \|$", readme.lines[index])
        if not found:
            continue
        first = index if first is None else first
        code = re.match(r"`([^`]+)`", found.group(2))
        rows.append(ShownLine(readme.where(index), int(found.group(1)), code.group(1) if code else "",
                              bool(LEFT_OUT.search(found.group(2)))))
    return first, rows


MARKDOWN_EXAMPLE = re.compile(r"for instance \*\*(.+?)\*\*")


def matches_from(lines, index, pattern, text_of=lambda line: line):
    """The matches of `pattern` that start in line `index`, even where the
    text breaks the line (after "status", say)."""
    text = text_of(lines[index])
    following = text_of(lines[index + 1]).strip() if index + 1 < len(lines) else ""
    return [found for found in pattern.finditer(text + " " + following) if found.start() < len(text)]


# A status in prose ("status 255", "a status of 255") and the statuses an
# example branches on (`1)`, `errorlevel 254`, `GEQ 254`, `[ $s = 255 ]`).
PROSE_STATUS = re.compile(r"\bstatus(?:es)? (?:of )?(\d+)\b")
EXAMPLE_STATUS = re.compile(r"errorlevel%? (?:(?:==|GEQ) )?(\d+)|^\s*(\d+)\)\s|\$\w+ = (\d+) \]")


def mentioned_statuses(document, text_of):
    """Every status the prose names or an example tests."""
    return [ShownStatus(document.where(index), int(next(group for group in found.groups() if group)), None)
            for index in range(len(document.lines)) for pattern in (PROSE_STATUS, EXAMPLE_STATUS)
            for found in matches_from(document.lines, index, pattern, text_of)]


def quoted_lines(document, tool):
    """(where, line) of each of the tool's lines that the document quotes,
    for any port and state."""
    patterns = [re.escape(template).replace(re.escape(PORT), ANY_COM_NAME).replace(re.escape(STATE), "[01]")
                for template in tool.shown]
    found = []
    for index, line in enumerate(document.lines):
        for pattern in patterns:
            found += [(document.where(index), match) for match in re.findall(pattern, unroff(line))]
    return found


class Problems:
    def __init__(self):
        self.found = []

    def sorted(self):
        """By file, then line."""
        def place(problem):
            name, number = re.match(r"([^:]+):(\d+)", problem).groups()
            return name, int(number)
        return sorted(self.found, key=place)

    def add(self, where, text):
        problem = "%s: %s" % (where, text)
        if where.startswith(WEB_COPY + ":"):
            problem += " (the web copy: edit doc/pinpeek.1, then python3 doc/web_copy.py)"
        if problem not in self.found:
            self.found.append(problem)


def quiet_problem(left_out):
    if left_out:
        return "the tool leaves this line out with /n, which the document does not say"
    return "the document says /n leaves this line out; the tool writes it all the same"


def check_lines(problems, tool, rows, where_missing):
    for row in rows:
        if row.status not in tool.templates:
            statuses = tool.statuses_of(row.line)
            problems.add(row.where, "status %d is none of the tool's (%s)%s" % (
                row.status, ", ".join(map(str, tool.statuses())),
                "; it writes `%s` with status %s" % (row.line, statuses[0]) if statuses else ""))
            continue
        if row.status not in tool.statuses_of(row.line):
            problems.add(row.where, "status %d shows `%s`; the tool writes `%s`"
                         % (row.status, row.line, tool.line_for(row.status)))
        if row.left_out != tool.left_out[row.status]:
            problems.add(row.where, quiet_problem(tool.left_out[row.status]))
    for status in tool.statuses():
        if status not in [row.status for row in rows]:
            problems.add(where_missing, "the exit-status table has no row for status %d, whose line is `%s`" % (status, tool.line_for(status)))


def check_templates(problems, tool, shown, where_missing):
    for item in shown:
        if item.status is not None and item.status not in tool.templates:
            problems.add(item.where, "status %d is none of the tool's (%s)"
                         % (item.status, ", ".join(map(str, tool.statuses()))))
        elif item.status is not None and item.template != tool.shown_template(item.status):
            problems.add(item.where, "the line of status %d shows as `%s`; the tool writes `%s`"
                         % (item.status, item.template, tool.shown_template(item.status)))
        elif item.template not in tool.shown:
            problems.add(item.where, "`%s` is none of the tool's lines (%s)"
                         % (item.template, ", ".join("`%s`" % template for template in tool.shown)))
        else:
            left_out = all(tool.left_out[status] for status in tool.shown[item.template])
            if item.left_out != left_out:
                problems.add(item.where, quiet_problem(left_out))
        for where, example in item.examples:
            if not tool.statuses_of(example):
                problems.add(where, "the example `%s` is none of the tool's lines" % example)
    named = {item.status for item in shown}
    for template, statuses in tool.shown.items():
        # (A line shown wrongly for its status is reported above.)
        if template not in [item.template for item in shown] and not named & set(statuses):
            problems.add(where_missing, "the tool's line `%s` (status %s) is not shown"
                         % (template, ", ".join(map(str, statuses))))


def check_statuses(problems, tool, shown):
    for item in shown:
        if item.failure is not None and item.status != tool.status_of(item.failure):
            problems.add(item.where, "a row of status %d: the tool ends with %d when its %s"
                         % (item.status, tool.status_of(item.failure), item.failure.replace("_failed", " fails").replace("_", " ")))
        elif item.status not in tool.templates:
            problems.add(item.where, "status %d is none of the tool's (%s)"
                         % (item.status, ", ".join(map(str, tool.statuses()))))


def check_exit_status_list(problems, tool, document, shown):
    listed = [item.status for item in shown if item.failure is None]
    heading = document.section(".SH EXIT STATUS" if document.name == MANUAL else "## EXIT STATUS")[0]
    for status in tool.statuses():
        if status not in listed:
            problems.add(document.where(heading), "EXIT STATUS lists no status %d" % status)


def document_names():
    """The documents a reader meets: every Markdown file, the manual page
    and the zip's readmes, but the figures' own (BENCHMARKS.md, written by
    the runs that measured them)."""
    names = tracked_files(SOURCE_DIR)
    if names is None:
        names = walked_files(SOURCE_DIR)
    return sorted(name for name in names if name.endswith(".md") and name != "BENCHMARKS.md"
                  or name == MANUAL or name in ZIP_READMES)


class ContractFacts(unittest.TestCase):
    longMessage = False

    @classmethod
    def setUpClass(cls):
        cls.tool = Tool(tool_outcomes())

    def assertNoProblems(self, problems):
        self.assertFalse(problems.found, "the documents differ from the tool (%s):\n  %s"
                         % ("; ".join("%s: status %d, `%s`" % (name, outcome.status, outcome.line)
                                      for name, outcome in self.tool.by_ending.items()),
                            "\n  ".join(problems.sorted())))

    def test_the_readme_s_table_is_the_tool_s(self):
        problems = Problems()
        readme = Document(README)
        first, rows = readme_lines(readme)
        self.assertIsNotNone(first, "README.md's exit-status table is not under ## Usage")
        check_lines(problems, self.tool, rows, readme.where(first))
        self.assertNoProblems(problems)

    def test_the_manual_and_its_web_copy_show_the_tool_s_lines_and_statuses(self):
        problems = Problems()
        for document, facts in ((Document(MANUAL), manual_facts), (Document(WEB_COPY), web_copy_facts)):
            output_heading, templates, statuses = facts(document)
            check_templates(problems, self.tool, templates, document.where(output_heading))
            check_statuses(problems, self.tool, statuses)
            check_exit_status_list(problems, self.tool, document, statuses)
            self.assertTrue([item for item in statuses if item.failure], "%s: no failure table found" % document.name)
        self.assertNoProblems(problems)

    def test_every_status_the_user_s_documents_name_is_the_tool_s(self):
        # (Only the user's: a contributor's document names the tests' own
        # statuses too, the skip status 77.)
        problems = Problems()
        for name in (README, MANUAL, WEB_COPY) + ZIP_READMES:
            document = Document(name, "cp1252" if name in ZIP_READMES else "utf-8")
            check_statuses(problems, self.tool, mentioned_statuses(
                document, unroff if name == MANUAL else lambda line: line))
        self.assertNoProblems(problems)

    def test_no_other_document_quotes_a_line(self):
        # The places above are the only ones that show a line; one shown
        # elsewhere goes unchecked, so it is refused until it is added.
        checked = (README, MANUAL, WEB_COPY)
        problems = Problems()
        for name in document_names():
            if name in checked:
                continue
            document = Document(name, "cp1252" if name in ZIP_READMES else "utf-8")
            for where, line in quoted_lines(document, self.tool):
                problems.add(where, "quotes the tool's line `%s`, which tests/contract_facts.py does not"
                             " hold to the tool: link to the manual's OUTPUT instead" % line)
        self.assertNoProblems(problems)


if __name__ == "__main__":
    PINPEEK = os.path.abspath(take_argument(__doc__))
    SOURCE_DIR = checkout_argument(__doc__)
    enter_sandbox()
    run_checks()
