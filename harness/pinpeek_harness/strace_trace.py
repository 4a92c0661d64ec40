# SPDX-License-Identifier: MIT
"""A trace of `strace -f -y` read into its calls (every descriptor shown
with its path, so a call on the port is known by its descriptor whatever its
number, after a dup too). The rules checked on it: system_calls.py.

strace prints each call as it sees it: a call of one process that another
process's call interrupts is printed in two lines, `<unfinished ...>` at its
entry and `<... NAME resumed>` at its exit. So the printed order of two
processes' calls is not the order in which they ran; a rule on two
processes compares one call's entry with the other's exit (Call.entry,
Call.exit), which the kernel orders, never the lines' order alone.
"""

import re

# strace's options for a trace these functions read.
STRACE_OPTIONS = ["-f", "-qq", "-y", "-s", "256"]

OPEN_CALLS = {"open", "openat", "openat2", "creat"}
WRITE_CALLS = {"write", "writev", "pwrite64", "pwritev", "pwritev2"}


class Call:
    """One system call: its process, name, arguments and result, and the
    positions in the trace of the lines that show its entry and its exit
    (the same line where strace printed it whole)."""

    def __init__(self, pid, name, arguments, result, entry=0, exit=0):
        self.pid, self.name, self.arguments, self.result = pid, name, arguments, result
        self.entry, self.exit = entry, exit

    def __repr__(self):
        return "%s %s(%s) = %s" % (self.pid, self.name, ", ".join(self.arguments), self.result)


def split_arguments(text):
    """Splits strace's argument list at its top-level commas."""
    arguments, depth, quoted, start, index = [], 0, False, 0, 0
    while index < len(text):
        char = text[index]
        if quoted:
            if char == "\\":
                index += 1
            elif char == '"':
                quoted = False
        elif char == '"':
            quoted = True
        elif char in "([{<":
            depth += 1
        elif char in ")]}" or (char == ">" and text[index - 1] != "="):
            depth -= 1  # (strace shows a value in and out as "in => out")
        elif char == "," and depth == 0:
            arguments.append(text[start:index].strip())
            start = index + 1
        index += 1
    if text[start:].strip():
        arguments.append(text[start:].strip())
    return arguments


CALL_LINE = re.compile(r"^(?:(\d+) +)?(\w+)\((.*)\) += (.*)$")
UNFINISHED = re.compile(r"^(?:(\d+) +)?(.*) <unfinished \.\.\.>$")
RESUMED = re.compile(r"^(?:(\d+) +)?<\.\.\. \w+ resumed>(.*)$")


def parse_trace(lines):
    """The calls of a trace (a list of lines), with a call that another
    thread interrupted joined again; signals and exits are left out."""
    calls, pending = [], {}
    for position, line in enumerate(lines):
        line = line.rstrip("\n")
        entry = position
        match = UNFINISHED.match(line)
        if match:
            pending[match.group(1)] = (match.group(2), position)
            continue
        match = RESUMED.match(line)
        if match:
            pid = match.group(1)
            start, entry = pending.pop(pid, ("", position))
            line = "%s %s%s" % (pid or "", start, match.group(2))
            line = line.strip()
        match = CALL_LINE.match(line)
        if match:
            pid, name, arguments, result = match.groups()
            calls.append(Call(pid, name, split_arguments(arguments), result.strip(),
                              entry, position))
    return calls


def descriptor_path(token):
    """The path strace -y shows for a descriptor token ("3</dev/ttyS1>")."""
    match = re.match(r"^-?\d+<(.*)>(?: \(.*\))?$", token)
    return match.group(1) if match else None


def result_path(call):
    return descriptor_path(call.result.split(" (")[0])


# Calls that name a path and return text in a quoted argument (readlink's
# buffer); that argument's index.
QUOTED_OUTPUT = {"readlink": 1, "readlinkat": 2, "getcwd": 0}
NO_PATHS = WRITE_CALLS | {"read", "pread64", "execve", "getrandom"}


def quoted_paths(call):
    """The paths a call names (its quoted arguments, short of data)."""
    if call.name in NO_PATHS:
        return []
    return [argument[1:-1] for index, argument in enumerate(call.arguments)
            if len(argument) >= 2 and argument[0] == '"' and argument[-1] == '"'
            and QUOTED_OUTPUT.get(call.name) != index]


def opens_of(calls, path):
    """The opens of `path`: by its name, or through a link to it (the
    descriptor they gave is on `path`)."""
    return [call for call in calls if call.name in OPEN_CALLS
            and (path in quoted_paths(call) or result_path(call) == path)]


def on_port(call, path):
    """Whether `call` uses the port's descriptor (as an argument or, for a
    dup, as its result)."""
    return (any(descriptor_path(argument) == path for argument in call.arguments)
            or (call.name not in OPEN_CALLS and result_path(call) == path))


def requests(call):
    """The names strace gives an ioctl's request ("A or B" for a number that
    means both)."""
    return call.arguments[1].split(" or ") if len(call.arguments) > 1 else []
