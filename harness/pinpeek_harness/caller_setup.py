# SPDX-License-Identifier: MIT
"""A caller that hands the tool the descriptors, the descriptor limit and
the /proc/self/status it sets up, then execs the tool in the same process
(so that a status bound over /proc/self/status is the tool's own). It runs
between a wrapper (strace) and the tool, in the run's own mount namespace
(tool_runs.run_pinpeek's `caller`).

setup_caller(...) gives the command; the program is this module's main().
"""

import os
import resource
import sys

HARNESS_PARENT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def setup_caller(handed=(), closed=(), open_limit=None, status=None, hidden_proc=False):
    """The command that runs a caller which hands over copies of its
    standard output at the descriptors `handed` (raising its soft
    RLIMIT_NOFILE where one lies above it), then closes `closed`, sets
    RLIMIT_NOFILE to `open_limit` (soft and hard), binds the file `status`
    over /proc/self/status or, with `hidden_proc`, covers /proc with an
    empty tmpfs, and execs the rest of its command line."""
    command = [sys.executable, "-c",
               "import sys; sys.path.insert(0, %r); "
               "from pinpeek_harness.caller_setup import main; main()" % HARNESS_PARENT]
    for option, numbers in (("--hand", handed), ("--close", closed)):
        if numbers:
            command += [option, ",".join(str(number) for number in numbers)]
    if open_limit is not None:
        command += ["--open-limit", str(open_limit)]
    if status:
        command += ["--status", status]
    if hidden_proc:
        command += ["--hide-proc"]
    return command + ["--"]


def main():
    arguments = sys.argv[1:]
    options = {}
    while arguments[0] != "--":
        if arguments[0] == "--hide-proc":
            options[arguments.pop(0)] = True
        else:
            options[arguments[0]] = arguments[1]
            del arguments[:2]
    command = arguments[1:]
    numbers = {option: [int(number) for number in options.get(option, "").split(",") if number]
               for option in ("--hand", "--close")}
    if numbers["--hand"]:
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        needed = max(numbers["--hand"]) + 1
        if soft < needed:
            resource.setrlimit(resource.RLIMIT_NOFILE, (needed, hard))
    for number in numbers["--hand"]:
        os.dup2(1, number, inheritable=True)
    if "--status" in options or "--hide-proc" in options:
        from pinpeek_harness.sandbox import bind, mount_tmpfs
        if "--status" in options:
            bind(options["--status"], "/proc/self/status")
        else:
            mount_tmpfs("/proc")
    for number in numbers["--close"]:
        os.close(number)
    if "--open-limit" in options:
        limit = int(options["--open-limit"])
        resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit))
    os.execv(command[0], command)
