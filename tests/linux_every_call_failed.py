#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Every system call of every path of a run, failed. For each path (a
port kind and a caller's setup: a plain pty, a ttyS pty, the drain-delay
link; the status read that fails, the refused lock, the failed move off
descriptors 0-2, standard output closed under a tight descriptor limit, a
caller in many groups) a clean traced run shows which system calls the
tool makes; then each of them, at each of its occurrences, is made to fail
(strace's inject, at that call alone) with ENOSYS and with each errno the
kernel can give it (ERRNOS_OF), one point a run. At every point the
contract holds: the run ends within BOUND_SECONDS with one of the tool's
statuses (the table of endings; an answer never turned into the other
one) and that status's exact line, nothing reaches the port, no process of the run is left, and the next run
on the port meets no lock. The test prints how many points it tried,
which failed, and how long it took.

strace counts a call's occurrences per process, so a point fails the Nth
call of that name in each process of the run (the tool's and its
helper's), and counts the calls of a caller that execs the tool (the shell
that sets a limit) with the tool's: the points are numbered from the clean
trace, where they are counted the same way, and a point that would fail a
call made before the tool's own first call (the caller's, or the C
library's start-up) is left out. strace holds one injection per call: on
a path whose status read is made to succeed, the ioctl points are left to
the paths whose status read fails. The caller that sets a limit is the
shell, whose few calls before the exec are counted as exactly, rather than
an interpreter's thousands (caller_setup.py). Native only: under qemu-user
strace traces qemu, whose own calls (a signal mask around each call, a
thread) cannot be told from the program's.

Usage: linux_every_call_failed.py PATH_TO_PINPEEK [unittest options]
"""

import ctypes
import fcntl
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import typing
import unittest

from pinpeek_harness import ENDINGS, STATUS_READ_FAILED_LINE, PseudoTerminal, other_users_exist, require
from pinpeek_harness import strace_trace, system_calls
from pinpeek_harness.process_fixtures import result_of, run_concurrently
from pinpeek_harness.tool_runs import (DRAIN_DELAY_PORT, TIOCM_CTS, TOOL, UART_PORT, PortKind,
                                       run_pinpeek, status_read_succeeds, tool_test_main)

# A run that has not ended by then hangs: far beyond any run's own time
# (the PL2303's 20 ms, a helper's close), under any load.
BOUND_SECONDS = 15

# What each call the tool makes can give on Linux besides ENOSYS (a kernel
# without the call, or a seccomp filter that answers so), which every call
# is tried with: from each call's ERRORS, as far as the tool's arguments
# and its process allow. The tool's process installs no handler, so no
# signal interrupts its sleeps and waits (EINTR comes only where a driver
# or a caller's output can give it); descriptor calls meet the process's
# and the system's limits (EMFILE, ENFILE) and memory (ENOMEM); a tty the
# unplugged adapter (EIO) or a driver without the request (ENOTTY,
# EINVAL); standard output whatever the caller made it. A call with no
# errno here fails only where it is missing; one that fails only at its
# end (wait4's ECHILD, once an auto-reaped child has gone) cannot be made
# to fail at its start, as strace injects. A call with no row fails the
# test: add its row.
DESCRIPTORS = ("EMFILE", "ENFILE")
OPENS = ("ENOENT", "EACCES", "ENXIO", "EBUSY", "EIO", "ENOMEM") + DESCRIPTORS
STATS = ("ENOMEM",)
LINKS = ("ENOENT", "EACCES", "EINVAL", "ENOMEM")
FORKS = ("EAGAIN", "ENOMEM")
WRITES = ("EINTR", "EAGAIN", "EIO", "EBADF", "EPIPE", "ENOSPC", "EFBIG")
ERRNOS_OF = {
    "open": OPENS, "openat": OPENS,
    "flock": ("EAGAIN", "ENOLCK"),
    "fcntl": ("EINVAL", "EMFILE"), "fcntl64": ("EINVAL", "EMFILE"),
    "fstat": STATS, "newfstatat": STATS, "statx": STATS,
    "readlink": LINKS, "readlinkat": LINKS,
    "nanosleep": (), "clock_nanosleep": (),
    "ioctl": ("EIO", "ENOTTY", "EINVAL", "EINTR"),
    "read": ("EINTR", "EIO", "ENOMEM"),
    "close_range": (),
    "pipe": DESCRIPTORS, "pipe2": DESCRIPTORS,
    "fork": FORKS, "vfork": FORKS, "clone": FORKS, "clone3": FORKS,
    "wait4": (), "waitid": (),
    "rt_sigaction": (), "rt_sigprocmask": (), "setitimer": (),
    "write": WRITES, "writev": WRITES,
    "gettid": (), "getpid": (), "set_robust_list": (), "rseq": (),
    "exit_group": (), "exit": (),
}
# Calls not failed, and why. strace's injection skips the call, and a
# close that Linux fails (EINTR, EIO) still releases the descriptor
# (close(2)): a skipped one would hold a pipe's end or the port that no
# kernel holds. The return from the helper's SIGALRM handler is the
# kernel's answer to a tick, made only where a tick lands first.
NOT_INJECTED = {"close": "strace would skip it, and Linux releases the descriptor",
                "rt_sigreturn": "a signal handler's return, where a tick lands"}


# What a path's status read gives: the pty's own failure (""), or CTS
# asserted, injected into the status read alone or into every ioctl (the
# output queue then holds bytes too).
THE_STATUS_READ, EVERY_IOCTL = "the status read", "every ioctl"


class Path(typing.NamedTuple):
    """A way through a run: the port kind and arguments, what the clean run
    ends with, and the caller's setup: the status read made to read CTS
    asserted (else the pty's own failed read), the port's lock held by
    another holder, standard streams closed, shell commands that run
    before the tool is exec'd (a descriptor limit, descriptors handed
    over), supplementary groups. `helper_close`: the clean run closes the
    port as its kind does (system_calls.close_faults)."""
    label: str
    kind: PortKind
    arguments: tuple
    status: int
    status_read: str = ""  # which ioctls strace makes read CTS asserted
    lock_held: bool = False
    closed: tuple = ()
    setup: str = ""
    groups: int = 0
    helper_close: bool = True

    @property
    def quiet(self):
        return "/n" in self.arguments

    def line(self, status):
        """The line of the ending with that status (table of endings)."""
        ending = next(ending for ending in ENDINGS if ending.status == status)
        name = b"COM%s:" % self.kind.argument.encode()
        return ending.quiet_line(name) if self.quiet else ending.line(name)


# A USB adapter whose driver sets no drain delay: its link is read, no helper.
PLAIN_USB_PORT = PortKind("ttyUSB, ftdi_sio", "ttyUSB0", "100", "ftdi_sio", False)
STDOUT_CLOSED, STDIN_CLOSED = (1,), (0,)
# The port on a standard stream's number with no descriptor free above 2:
# the move off it fails (EINVAL), and so does every later open.
NO_DESCRIPTOR_ABOVE_2 = "ulimit -n 3"

PATHS = [
    Path("ttyUSB pty, ftdi_sio, CTS asserted", PLAIN_USB_PORT, ("100",), 1, status_read=THE_STATUS_READ),
    Path("ttyS pty, CTS asserted", UART_PORT, ("2",), 1, status_read=THE_STATUS_READ),
    Path("drain-delay link, CTS asserted", DRAIN_DELAY_PORT, ("100",), 1, status_read=THE_STATUS_READ),
    Path("drain-delay link, quiet, CTS asserted", DRAIN_DELAY_PORT, ("/n", "100"), 1,
         status_read=THE_STATUS_READ),
    # Bytes in the output queue (both ioctls read them): the port is left
    # to the process's end.
    Path("drain-delay link, bytes queued", DRAIN_DELAY_PORT, ("100",), 1,
         status_read=EVERY_IOCTL, helper_close=False),
    Path("ttyS pty, status read fails", UART_PORT, ("2",), 254),
    Path("drain-delay link, status read fails", DRAIN_DELAY_PORT, ("100",), 254),
    Path("ttyS pty, lock refused", UART_PORT, ("2",), 255, lock_held=True),
    Path("drain-delay link, lock refused", DRAIN_DELAY_PORT, ("100",), 255, lock_held=True),
    # No descriptor free for a helper's pipe: its own close.
    Path("drain-delay link, move off descriptor 0 fails", DRAIN_DELAY_PORT, ("100",), 255,
         closed=STDIN_CLOSED, setup=NO_DESCRIPTOR_ABOVE_2, helper_close=False),
    Path("ttyS pty, move off descriptor 0 fails", UART_PORT, ("2",), 255, closed=STDIN_CLOSED,
         setup=NO_DESCRIPTOR_ABOVE_2),
    Path("ttyS pty, standard output closed, no descriptor above 2", UART_PORT, ("2",), 255,
         closed=STDOUT_CLOSED, setup=NO_DESCRIPTOR_ABOVE_2),
    Path("drain-delay link, standard output closed, no descriptor above 2", DRAIN_DELAY_PORT,
         ("100",), 255, closed=STDOUT_CLOSED, setup=NO_DESCRIPTOR_ABOVE_2, helper_close=False),
    Path("drain-delay link, quiet, standard output closed, limit 6, 3-5 handed over",
         DRAIN_DELAY_PORT, ("/n", "100"), 255, closed=STDOUT_CLOSED,
         setup="exec 3<&0 4<&0 5<&0; ulimit -n 6", helper_close=False),
    # The move succeeds; a failed one, or a failed status open, meets the
    # port on descriptor 1 with one descriptor free (no pipe for a helper).
    Path("drain-delay link, standard output closed, limit 4", DRAIN_DELAY_PORT, ("100",), 254,
         closed=STDOUT_CLOSED, setup="ulimit -n 4", helper_close=False),
]
# Supplementary groups enough to make /proc/self/status longer than 4 KiB
# (a user of an LDAP or AD directory: 10-digit GIDs); needs root.
MANY_GROUPS = 300
GROUPS_PATH = Path("drain-delay link, caller in %d groups, CTS asserted" % MANY_GROUPS,
                   DRAIN_DELAY_PORT, ("100",), 1, status_read=THE_STATUS_READ, groups=MANY_GROUPS)

# The next run on the port, untraced: the pty's own failed status read.
NEXT_RUN = (254, STATUS_READ_FAILED_LINE)

PR_SET_CHILD_SUBREAPER = 36
libc = ctypes.CDLL(None, use_errno=True)


class Point(typing.NamedTuple):
    path: Path
    call: str
    occurrence: int  # in each process, counted as strace counts
    error: str       # an errno name, or None for the clean run
    read_tamper: tuple = ()  # strace's options that make the status read succeed

    def __str__(self):
        if self.error is None:
            return "%s: the clean run" % self.path.label
        return "%s: %s #%d %s" % (self.path.label, self.call, self.occurrence, self.error)


class Outcome(typing.NamedTuple):
    faults: list
    trace: list     # the run's trace where it failed, else []
    injected: bool  # the point's call was met and failed
    calls: list     # the clean run's (pid, call name, occurrence, whether before the tool's start)
    read_tamper: tuple  # the clean run's, for the points of its path


def _descendants(pid=None):
    """The processes below this one (of which it is the subreaper), its
    children first, and whether each has ended (a zombie)."""
    found = []
    base = "/proc/self" if pid is None else "/proc/%d" % pid
    try:
        tasks = os.listdir(base + "/task")
    except OSError:
        return found
    for task in tasks:
        try:
            with open("%s/task/%s/children" % (base, task)) as f:
                pids = [int(child) for child in f.read().split()]
        except OSError:
            continue
        for child in pids:
            try:
                with open("/proc/%d/stat" % child) as f:
                    state = f.read().rsplit(")", 1)[1].split()[0]
            except OSError:
                continue
            found.append((child, state == "Z"))
            found += _descendants(child)
    return found


def _describe(pid):
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            command = f.read().replace(b"\0", b" ").decode(errors="replace").strip()
        with open("/proc/%d/wchan" % pid) as f:
            waiting = f.read()
        held = sorted(os.readlink("/proc/%d/fd/%s" % (pid, fd))
                      for fd in os.listdir("/proc/%d/fd" % pid))
    except OSError:
        return "%d (gone)" % pid
    return "%d %s, in %s, holding %s" % (pid, command, waiting, held)


def _before_exec(path):
    if path.groups:
        # 10-digit GIDs, as a directory hands them out.
        os.setgroups([1000000000 + number for number in range(path.groups)])


def _status_read_tamper(path, trace):
    """strace's options that make the status read of `path` read CTS
    asserted, given a trace of the same path untampered."""
    calls = strace_trace.parse_trace(trace)
    tool = _tool_pid(calls, path)
    ioctls = [call for call in calls if call.pid == tool and call.name == "ioctl"]
    number = [index for index, call in enumerate(ioctls, 1)
              if "TIOCMGET" in strace_trace.requests(call)][0]
    return status_read_succeeds(TIOCM_CTS, number if path.status_read == THE_STATUS_READ else None)


def _tool_pid(calls, path):
    opens = strace_trace.opens_of(calls, path.kind.path)
    return opens[0].pid if opens else None


def _run(path, tamper, port):
    """One traced run of `path` on `port` with strace options `tamper`:
    the run (None where it hung), its trace."""
    strace = shutil.which("strace")
    require(strace, "strace is not installed")
    drivers = {os.stat(port.path).st_rdev: path.kind.driver} if path.kind.driver else None
    caller = ["/bin/sh", "-c", path.setup + '; exec "$0" "$@"'] if path.setup else []
    env = dict(os.environ, ASAN_OPTIONS="detect_leaks=0:handle_segv=0:handle_sigbus=0:handle_sigfpe=0")
    with tempfile.NamedTemporaryFile(prefix="pinpeek-strace-") as log:
        try:
            run = run_pinpeek(list(path.arguments), {path.kind.device: port.path}, env=env,
                              drivers=drivers, caller=caller, close_fds=path.closed,
                              stdout=subprocess.DEVNULL if 1 in path.closed else subprocess.PIPE,
                              wrapper=[strace] + strace_trace.STRACE_OPTIONS + ["-o", log.name]
                              + list(tamper),
                              before_exec=lambda: _before_exec(path), timeout=BOUND_SECONDS)
        except subprocess.TimeoutExpired:
            run = None
        return run, log.read().decode(errors="replace").splitlines()


def _hold_lock(port):
    holder = os.open(port.path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    fcntl.flock(holder, fcntl.LOCK_EX | fcntl.LOCK_NB)
    return holder


def _clean_calls(calls, path):
    """The calls of the clean run's processes, each with its occurrence as
    strace counts it (per process and name) and whether it comes before the
    tool's first call of its own (its open of the port)."""
    tool = _tool_pid(calls, path)
    start = calls.index(strace_trace.opens_of(calls, path.kind.path)[0])
    counts, out = {}, []
    for index, call in enumerate(calls):
        key = (call.pid, call.name)
        counts[key] = counts.get(key, 0) + 1
        out.append((call.pid, call.name, counts[key], call.pid == tool and index < start))
    return out


def contract_faults(point, run, trace, port_bytes, settings_kept, left, next_run):
    """What a point's run did against the contract."""
    path, faults = point.path, []
    if run is None:
        return ["no status within %d s (hangs)" % BOUND_SECONDS] + _other_faults(
            port_bytes, settings_kept, left, next_run)
    if run.status not in {ending.status for ending in ENDINGS}:
        faults.append("ended %d (%s)" % (run.status, run.stderr.decode(errors="replace")[-200:]))
    elif run.status in (0, 1) and run.status != path.status:
        faults.append("answered %d where the port reads %d" % (run.status, path.status))
    elif 1 not in path.closed:
        line = path.line(run.status)
        # A line whose own write failed is lost; the status stays.
        lost = point.call in strace_trace.WRITE_CALLS and point.error not in (None, "EINTR")
        if run.stdout != line and not (lost and run.stdout == b""):
            faults.append("ended %d with %r, not %r" % (run.status, run.stdout, line))
    return faults + _other_faults(port_bytes, settings_kept, left, next_run)


def _other_faults(port_bytes, settings_kept, left, next_run):
    faults = []
    if port_bytes:
        faults.append("the port got %r" % port_bytes)
    if not settings_kept:
        faults.append("the port's settings changed")
    for process in left:
        faults.append("a process of the run left: %s" % process)
    if next_run != NEXT_RUN:
        faults.append("the next run on the port ended %r, not %r" % (next_run, NEXT_RUN))
    return faults


def run_point(point):
    """One point's run, then the next run on its port: its Outcome."""
    path = point.path
    libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)
    port = PseudoTerminal()
    holder = _hold_lock(port) if path.lock_held else None
    try:
        tamper = list(point.read_tamper)
        if point.error is None and path.status_read:
            _, untampered = _run(path, [], port)
            port.bytes_sent_to_port()
            tamper = _status_read_tamper(path, untampered)
        if point.error is not None:
            tamper += ["-e", "inject=%s:error=%s:when=%d"
                               % (point.call, point.error, point.occurrence)]
        run, trace = _run(path, tamper, port)
        port_bytes, settings_kept = port.bytes_sent_to_port(), port.settings_unchanged()
        # strace waits for every process it traces: one left is one it
        # let go at the bound, now this process's (the subreaper's) or
        # below one that is.
        left = [pid for pid, ended in _descendants() if not ended]
        described = [_describe(pid) for pid in left]
        if holder is not None:
            os.close(holder)
            holder = None
        try:
            after = run_pinpeek([path.kind.argument], {path.kind.device: port.path},
                                drivers={os.stat(port.path).st_rdev: path.kind.driver}
                                if path.kind.driver else None, timeout=BOUND_SECONDS)
            next_run = (after.status, after.stdout)
        except subprocess.TimeoutExpired:
            next_run = "no status within %d s" % BOUND_SECONDS
        for pid in left:
            os.kill(pid, signal.SIGKILL)
        # Each of them, once its parent is gone, is this process's to reap.
        while True:
            try:
                os.waitpid(-1, 0)
            except ChildProcessError:
                break
        port_bytes += port.bytes_sent_to_port()
        faults = contract_faults(point, run, trace, port_bytes, settings_kept, described,
                                 next_run)
        calls = strace_trace.parse_trace(trace)
        injected = point.error is None or any(
            call.name == point.call and "(INJECTED)" in call.result for call in calls)
        if point.error is None:
            if run is not None and path.helper_close and not faults:
                faults += ["close: " + fault for fault in system_calls.close_faults(
                    trace, path.kind.path, path.kind.helper)]
            clean = _clean_calls(calls, path) if _tool_pid(calls, path) else []
        else:
            clean = []
        return Outcome(faults, trace if faults or not injected else [], injected, clean,
                       tuple(tamper) if point.error is None else ())
    finally:
        if holder is not None:
            os.close(holder)
        port.close()


def points_of(path, clean, read_tamper):
    """The points of `path`, from its clean run's calls: each call after
    the tool's start, at each occurrence, with ENOSYS and each of its
    errnos; and the calls with no errno row, the points left out."""
    before_start = {(name, occurrence) for pid, name, occurrence, early in clean if early}
    keys, unknown, left_out = [], set(), set()
    for pid, name, occurrence, early in clean:
        if early or name == "execve" or name in NOT_INJECTED or (
                path.status_read and name == "ioctl"):
            continue
        if name not in ERRNOS_OF:
            unknown.add(name)
            continue
        if (name, occurrence) in before_start:
            left_out.add((name, occurrence))
            continue
        if (name, occurrence) not in keys:
            keys.append((name, occurrence))
    points = [Point(path, name, occurrence, error, read_tamper) for name, occurrence in keys
              for error in ("ENOSYS",) + ERRNOS_OF[name]]
    return points, unknown, left_out


class EveryCallFailed(unittest.TestCase):
    """The sweep over PATHS (and, as root, the caller in many groups)."""

    def sweep(self, paths):
        require(shutil.which("strace"), "strace is not installed")
        if TOOL.emulator:
            self.skipTest("under qemu-user strace traces qemu's own calls as well")
        started = time.monotonic()
        at_once = 4 * len(os.sched_getaffinity(0))
        cleans = run_concurrently(run_point, [Point(path, None, 0, None) for path in paths],
                                  at_once)
        points, failures, unknown, left_out = [], [], set(), 0
        for path, outcome in zip(paths, cleans):
            outcome = result_of(self, outcome)
            if outcome.faults:
                failures.append((Point(path, None, 0, None), outcome))
            found, names, dropped = points_of(path, outcome.calls, outcome.read_tamper)
            self.assertTrue(found or not outcome.calls, "no calls traced on %s" % path.label)
            points += found
            unknown |= names
            left_out += len(dropped)
        missed = []
        for point, outcome in zip(points, run_concurrently(run_point, points, at_once)):
            outcome = result_of(self, outcome)
            if not outcome.injected:
                missed.append(str(point))
            if outcome.faults:
                failures.append((point, outcome))
        pairs = {(point.call, point.error) for point in points}
        print("%d points (%d (call, errno) pairs over their occurrences) on %d paths, "
              "%d left out (a call the caller or the C library's start-up makes too), "
              "not failed: %s; "
              "%d failed; %.1f s"
              % (len(points), len(pairs), len(paths), left_out, "; ".join("%s (%s)" % entry for entry in sorted(NOT_INJECTED.items())),
                 len(failures),
                 time.monotonic() - started))
        for point, outcome in failures:
            print("FAILED %s: %s" % (point, "; ".join(outcome.faults)))
        shown = set()
        for point, outcome in failures:
            # One trace per path and fault, so the log stays readable.
            key = (point.path.label, outcome.faults[0].split(" (")[0])
            if key in shown:
                continue
            shown.add(key)
            print("--- trace of " + str(point))
            print("\n".join(outcome.trace[-80:]))
        sys.stdout.flush()
        self.assertEqual(sorted(unknown), [], "calls with no row in ERRNOS_OF")
        self.assertEqual(missed, [], "points whose injection met no call")
        self.assertEqual([str(point) for point, _ in failures], [])

    def test_every_call_of_every_path_failed(self):
        self.sweep(PATHS)

    def test_every_call_failed_for_a_caller_in_many_groups(self):
        require(other_users_exist(), "only root may set supplementary groups")
        self.sweep([GROUPS_PATH])


if __name__ == "__main__":
    tool_test_main(__doc__)
