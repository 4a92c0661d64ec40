# SPDX-License-Identifier: MIT
"""The tool's endings, read from the one table beside this file
(endings.txt): each row's status, name, exact line (its port as the tool
shows it, `com_name`, b"COM2:"), whether /n drops it, and how a run on a
pseudo-terminal as COM2 meets it. The test output_lines_agree holds them to
the tool's own bytes."""

import os
import re
import termios
from typing import NamedTuple, Optional

TABLE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "endings.txt")
PORT = b"{port}"
# The port a pty run names: COM2, whose node is ttyS1.
PTY_ARGUMENT = "2"
ESCAPE = re.compile(rb"\\(x[0-9a-fA-F]{2}|r|n)")


class Ending(NamedTuple):
    status: int
    name: str
    template: bytes     # the line, the port as PORT
    quiet_drops: bool   # whether /n leaves the line out
    pty: str            # how a pty run meets it (the table's last column)

    def line(self, com_name=b"COM2:"):
        return self.template.replace(PORT, com_name)

    def quiet_line(self, com_name=b"COM2:"):
        """What the tool writes with /n."""
        return b"" if self.quiet_drops else self.line(com_name)

    def arguments(self):
        """The run's arguments, without /n."""
        return [PTY_ARGUMENT]

    def com_name(self):
        """The port as the run's line names it."""
        return b"COM%s:" % self.arguments()[0].encode()

    def reads_the_lines(self):
        """Whether the run's status read succeeds: the ending is a report."""
        return self.pty.startswith("lines=")

    def pty_device(self):
        """Where the pty sits in the private /dev for COM2 (ttyS1), or
        elsewhere where COM2 must have no node."""
        return "ttyS0" if self.pty == "no-node" else "ttyS1"

    def modem_lines(self) -> Optional[int]:
        """What the status read gives (strace makes it succeed); None where
        the pty's own read, or no read, decides."""
        if not self.reads_the_lines():
            return None
        value = self.pty[len("lines="):]
        return termios.TIOCM_CTS if value == "CTS" else int(value, 0)


def unescaped(text):
    return ESCAPE.sub(lambda found: {b"r": b"\r", b"n": b"\n"}.get(found.group(1))
                      or bytes([int(found.group(1)[1:], 16)]), text)


def read_table(path=TABLE):
    rows = []
    with open(path, "rb") as f:
        for number, raw in enumerate(f.read().splitlines(), 1):
            if not raw.strip() or raw.startswith(b"#"):
                continue
            fields = [field.strip() for field in raw.split(b" | ")]
            if len(fields) != 5 or fields[3] not in (b"dropped", b"kept") or b"\\" in ESCAPE.sub(b"", fields[2]):
                raise ValueError("%s:%d: not a row of status | name | line | quiet | pty" % (path, number))
            rows.append(Ending(int(fields[0]), fields[1].decode(), unescaped(fields[2]),
                               fields[3] == b"dropped", fields[4].decode()))
    return rows


ENDINGS = read_table()
BY_NAME = {ending.name: ending for ending in ENDINGS}


def ending(name):
    return BY_NAME[name]


# The lines the tests name most.
STATUS_READ_FAILED_LINE = ending("status_read_failed").line()


def open_failed_line(com_name):
    return ending("open_failed").line(com_name)


def cts_line(com_name, asserted):
    return ending("report_asserted" if asserted else "report_clear").line(com_name)

