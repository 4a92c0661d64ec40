#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""End-to-end tests of the Linux tool's close of the port: when it closes
it (the status read and the output queue decide), how (its own close, or a
helper's on a port whose driver sets a drain delay, also where close_range
is missing or /proc/self/status is long or comes in pieces), and the
PL2303's wait after the open; a failed open closes the port as a read
does, a port left on a standard stream too, a killed run's helper holds
nothing of the caller's, and a sandbox that stops fork keeps the run's
status, however /proc/self/status reads. The caller's signal state across that close:
linux_caller_state.py.

Usage: linux_close.py PATH_TO_PINPEEK [--emulator QEMU] [--seccomp-launcher PATH]
       [unittest options]
"""

import contextlib
import os
import re
import shutil
import signal
import subprocess
import typing

from pinpeek_harness import STATUS_READ_FAILED_LINE, PseudoTerminal, open_failed_line, require
from pinpeek_harness import strace_trace, system_calls
from pinpeek_harness.caller_setup import setup_caller
from pinpeek_harness.process_fixtures import (held_helper, result_of, run_concurrently,
                                              status_file, status_text)
from pinpeek_harness.tool_runs import (CLOSE_PORT_KINDS, DRAIN_DELAY_PORT, TIOCM_CAR, TIOCM_CTS,
                                       TIOCM_DSR, TIOCM_RNG, TOOL, PinpeekTestCase, PortKind,
                                       enter_private_dev, ioctls_off_port, port_ioctl_number,
                                       port_run, run_pinpeek, status_read_succeeds,
                                       tool_test_main)


class QueueCase(typing.NamedTuple):
    """A run whose status read and output queue give what strace injects:
    "pty": the call left alone (TIOCMGET fails, TIOCOUTQ reads 0); a
    number: both calls read it; "fails": EIO; ("only", n): only this call
    reads n, the other is the pty's. `tamper`: more strace options."""
    label: str
    status_read: object
    queue: object
    tamper: tuple
    status: int
    closed_with_helper: bool  # the port closed before the write, on a drain-delay port
    closed_without: bool      # the same on a port without a drain delay
    # What the caller binds over /proc/self/status (see PROC_STATUS), or None.
    proc_status: typing.Optional[str] = None


# The /proc/self/status texts a caller may hand the tool, as (seccomp
# mode, supplementary groups, where a FIFO splits it: at the field's name,
# or None: a file), or "unreadable": a file that opens and fails its read.
PROC_STATUS = {
    "300 long groups": ("0", 300, None),
    "in two pieces": ("0", 0, "field"),
    "300 long groups, a filter": ("2", 300, None),
    "in two pieces, a filter": ("2", 0, "field"),
    "unreadable": "unreadable",
}


@contextlib.contextmanager
def proc_status_caller(name):
    """The caller (setup_caller) that binds PROC_STATUS[name] over the
    tool's /proc/self/status; no caller for None."""
    if name is None:
        yield ()
        return
    if PROC_STATUS[name] == "unreadable":
        # The kernel's write-only file: its read fails with EINVAL.
        yield setup_caller(status="/proc/self/clear_refs")
        return
    seccomp, groups, split = PROC_STATUS[name]
    text = status_text(seccomp, groups)
    split_at = text.index(b"\nSeccomp:") + 4 if split else None
    with status_file(text, split_at) as path:
        yield setup_caller(status=path)


# Whether the port is closed at once follows the output queue alone: with
# bytes queued, or a queue that cannot be read, it is left to the process's
# end. On a drain-delay port a pipe or fork that fails leaves it there too.
QUEUE_CASES = [
    QueueCase("CTS clear, queue empty", 0, 0, (), 0, True, True),
    QueueCase("CTS asserted, queue the pty's", ("only", TIOCM_CTS), "pty", (), 1, True, True),
    QueueCase("bytes queued", TIOCM_CTS, TIOCM_CTS, (), 1, False, False),
    QueueCase("other lines, bytes queued", TIOCM_DSR | TIOCM_CAR | TIOCM_RNG,
              TIOCM_DSR | TIOCM_CAR | TIOCM_RNG, (), 0, False, False),
    QueueCase("all but CTS, bytes queued", ~TIOCM_CTS, ~TIOCM_CTS, (), 0, False, False),
    QueueCase("status read fails", "pty", "pty", (), 254, True, True),
    QueueCase("status and queue fail", "pty", "fails", (), 254, False, False),
    QueueCase("status read fails, bytes queued", "pty", ("only", 5), (), 254, False, False),
    QueueCase("no fork", 0, 0, ("-e", "inject=fork,vfork,clone:error=EAGAIN"), 0, False, True),
    QueueCase("no pipe", 0, 0, ("-e", "inject=pipe,pipe2:error=EMFILE"), 0, False, True),
    # A kernel before 5.9: the helper still drops every descriptor it
    # inherited, and lets the run end.
    QueueCase("no close_range", 0, 0, ("-e", "inject=close_range:error=ENOSYS"), 0, True, True),
    # A caller in many groups, or a status read in pieces: the helper
    # forks where the Seccomp field, read whole, is 0; not where the text
    # cannot be read.
    QueueCase("a caller in 300 long groups", "pty", "pty", (), 254, True, True, "300 long groups"),
    QueueCase("the status in two pieces", "pty", "pty", (), 254, True, True, "in two pieces"),
    QueueCase("the status unreadable", "pty", "pty", (), 254, False, True, "unreadable"),
]


class OpenFailureCase(typing.NamedTuple):
    """An open that fails after the port's descriptor exists: `tamper`
    (strace options) makes the step fail, `close_fds` are closed before
    exec, or the caller (setup_caller's `caller` options) leaves no
    descriptor free above 2, so that the port is opened on one of the
    standard streams'. Each ends 255 with the open-failure line, or none
    where standard output is closed; nothing reaches the port."""
    label: str
    tamper: tuple = ()
    close_fds: tuple = ()
    caller: typing.Optional[dict] = None
    quiet: bool = False
    # On a drain-delay port, the last close is the helper's; else the
    # tool's own, as on every other port.
    through_helper: bool = True


# Where a held port's open fails, the run closes the port as after a read:
# on a drain-delay port through the helper, so that no such run sleeps the
# drain delay. An injected refusal is the lock's holder closing first: the
# refused run then holds the port's last descriptor. A port left on
# standard output (no descriptor free above 2 for its move, nor for the
# helper's look at /proc) is closed by the tool itself, whatever its driver.
OPEN_FAILURE_CASES = [
    OpenFailureCase("lock refused, its holder closed first", ("-e", "inject=flock:error=EAGAIN")),
    OpenFailureCase("the move off descriptor 0 refused", ("-e", "inject=fcntl,fcntl64:error=EMFILE"),
                    close_fds=(0,)),
    OpenFailureCase("standard output closed, a limit of 3",
                    caller={"closed": (1,), "open_limit": 3}, through_helper=False),
    OpenFailureCase("standard output closed, a limit of 3, /n",
                    caller={"closed": (1,), "open_limit": 3}, quiet=True, through_helper=False),
    OpenFailureCase("standard output closed, a limit of 6, 3-5 handed over",
                    caller={"handed": (3, 4, 5), "closed": (1,), "open_limit": 6},
                    through_helper=False),
]

# The actions of a seccomp filter that stop a fork (tests/seccomp_launcher.cc):
# the run keeps its status and line, and leaves the port to its end.
SECCOMP_ACTIONS = ("kill_process", "kill_thread", "trap")


class PortClose(PinpeekTestCase):
    """After the status read, failed or not, the tool closes the port
    before it writes, when nothing waits in the port's output queue; when
    something does, or the queue cannot be read, it leaves the port to the
    process's end, so that no other writer's data is cut. On a port whose
    driver sets a drain delay (a ttyUSB pty whose sysfs link names pl2303)
    the last close is a helper process's, under its own timer, and the
    tool's own process changes no signal action, mask or timer of the
    caller's (linux_caller_state.py). What TIOCMGET and TIOCOUTQ give is injected: strace injects
    one way into a system call, so a run either gives both the same value
    or tampers with one of the two by its number; a pty fails TIOCMGET by
    itself. The rows of a table run side by side, each in a process of its
    own."""

    def test_close_follows_the_status_read_and_the_output_queue(self):
        # With standard output closed, the port is never on its
        # descriptor, and the line never reaches the port, whether or not
        # it is still open at the write.
        variants = [(False, False), (True, False), (False, True)]  # (quiet, stdout closed)
        rows = [(case, kind, quiet, stdout_closed) for case in QUEUE_CASES
                for kind in CLOSE_PORT_KINDS for quiet, stdout_closed in variants]

        def one(row):
            case, kind, quiet, stdout_closed = row
            arguments = ["/n", kind.argument] if quiet else [kind.argument]
            if isinstance(case.status_read, int):
                tamper = status_read_succeeds(case.status_read)
            elif case.status_read != "pty":
                tamper = status_read_succeeds(case.status_read[1], port_ioctl_number(
                    kind, arguments, "TIOCMGET"))
            elif case.queue == "fails":
                tamper = ["-e", "inject=ioctl:error=EIO:when=%d"
                          % port_ioctl_number(kind, arguments, "TIOCOUTQ")]
            elif case.queue != "pty":
                tamper = status_read_succeeds(case.queue[1], port_ioctl_number(
                    kind, arguments, "TIOCOUTQ"))
            else:
                tamper = []
            with proc_status_caller(case.proc_status) as caller:
                run, trace, port_bytes, settings_kept = port_run(
                    kind, arguments, list(tamper) + list(case.tamper),
                    close_fds=(1,) if stdout_closed else (),
                    stdout=subprocess.DEVNULL if stdout_closed else subprocess.PIPE,
                    caller=caller)
            # The trace is read here, in the row's own process.
            line = STATUS_READ_FAILED_LINE if case.status == 254 else (
                b"" if quiet else kind.line(case.status))
            closed = case.closed_with_helper if kind.helper else case.closed_without
            return {"run": run, "line": line, "trace": trace,
                    "ioctls elsewhere": ioctls_off_port(trace, kind.path),
                    "port rules": system_calls.port_rule_faults(trace, kind.path,
                                                                1 if line else 0),
                    "close": system_calls.close_faults(
                        trace, kind.path, kind.helper, timer_only=bool(TOOL.emulator))
                    if closed else system_calls.port_closes(trace, kind.path),
                    "signal state": system_calls.signal_state_faults(
                        trace, kind.path, timers_only=bool(TOOL.emulator)),
                    "left open": system_calls.files_left_open(trace, kind.path),
                    "port": (port_bytes, settings_kept)}

        for row, outcome in zip(rows, run_concurrently(one, rows, at_once=12)):
            case, kind, quiet, stdout_closed = row
            with self.subTest(case=case.label, port=kind.label, quiet=quiet,
                              stdout_closed=stdout_closed):
                seen = result_of(self, outcome)
                run, trace = seen["run"], "\n".join(seen["trace"])
                self.assertEqual((run.status, run.stderr), (case.status, b""))
                if not stdout_closed:
                    self.assertEqual(run.stdout, seen["line"])
                self.assertEqual(seen["ioctls elsewhere"], [])
                self.assertEqual(seen["port rules"], [], trace)
                # Closed as its kind is, or no close of the port at all.
                self.assertEqual(seen["close"], [], trace)
                self.assertEqual(seen["signal state"], [], trace)
                self.assertEqual(seen["left open"], [], trace)
                self.assertEqual(seen["port"], (b"", True))

    def test_a_failed_open_closes_the_port_as_a_read_does(self):
        rows = [(case, kind) for case in OPEN_FAILURE_CASES for kind in CLOSE_PORT_KINDS]

        def one(row):
            case, kind = row
            if case.caller and (TOOL.emulator or TOOL.sanitized):
                return None  # qemu-user and a sanitizer's runtime need descriptors of their own
            arguments = ["/n", kind.argument] if case.quiet else [kind.argument]
            run, trace, port_bytes, settings_kept = port_run(
                kind, arguments, case.tamper, close_fds=case.close_fds,
                caller=setup_caller(**case.caller) if case.caller else ())
            return {"run": run, "trace": trace,
                    "close": system_calls.close_faults(trace, kind.path,
                                                       kind.helper and case.through_helper,
                                                       timer_only=bool(TOOL.emulator)),
                    "signal state": system_calls.signal_state_faults(
                        trace, kind.path, timers_only=bool(TOOL.emulator)),
                    "left open": system_calls.files_left_open(trace, kind.path),
                    "port": (port_bytes, settings_kept)}

        for (case, kind), outcome in zip(rows, run_concurrently(one, rows)):
            with self.subTest(case=case.label, port=kind.label):
                if outcome is None:
                    continue
                seen = result_of(self, outcome)
                run, trace = seen["run"], "\n".join(seen["trace"])
                stdout_closed = case.caller and 1 in case.caller.get("closed", ())
                line = b"" if stdout_closed else open_failed_line(
                    b"COM%s:" % kind.argument.encode())
                self.assertEqual((run.status, run.stdout, run.stderr), (255, line, b""), trace)
                if case.tamper:
                    self.assertIn("(INJECTED)", trace)
                # The last close is the helper's on a drain-delay port: the
                # tool's process makes none; on another, the tool's own.
                self.assertEqual(seen["close"], [], trace)
                self.assertEqual(seen["signal state"], [], trace)
                self.assertEqual(seen["left open"], [], trace)
                self.assertEqual(seen["port"], (b"", True))

    def test_a_killed_runs_helper_holds_nothing_of_the_callers(self):
        # The tool is killed in its wait for the helper, which strace holds
        # after it has had the pipe's end (its timer is armed just before
        # its close): the helper holds the port and the release pipe's end
        # alone, so the reader of the tool's output sees its end at once,
        # while the helper is still held. The caller hands over copies of
        # standard output above the standard streams too, below the port,
        # between the port and the pipe, above both, and far above: the
        # reader sees the end only when all are gone. With close_range
        # missing (before Linux 5.9), the same; and for a caller that hands
        # over 200, whose /proc/self/fd listing the helper reads in many
        # pieces, closing as it goes.
        if TOOL.emulator:
            self.skipTest("qemu-user holds descriptors of its own in every process")
        strace = shutil.which("strace")
        require(strace, "strace is not installed")
        kind = DRAIN_DELAY_PORT
        binary = os.path.realpath(TOOL.binary)
        many = tuple(range(3, 203))
        rows = [(handed, close_range) for handed in ((3,), (4,), (5,), (1500,), (3, 4, 5, 1500), many)
                for close_range in ("there", "missing")]

        def one(row):
            handed, close_range = row
            port = PseudoTerminal()
            drivers = {os.stat(port.path).st_rdev: kind.driver}
            reader, writer = os.pipe()
            # Far longer than the test takes: it ends the held helper itself.
            hold = ["-e", "inject=setitimer:delay_exit=%d" % 30000000]
            if close_range == "missing":
                hold += ["-e", "inject=close_range:error=ENOSYS"]
            tracer = subprocess.Popen(
                [strace, "-f", "-qq", "-o", os.devnull] + hold + setup_caller(handed=handed)
                + [binary, kind.argument],
                stdin=subprocess.DEVNULL, stdout=writer, stderr=subprocess.DEVNULL,
                preexec_fn=lambda: enter_private_dev({kind.device: port.path}, (), False,
                                                     drivers, None))
            os.close(writer)
            helper = None
            try:
                helper = held_helper(binary, tracer.pid)
                if helper is None:
                    return {"held": None}
                held = {int(fd): os.readlink("/proc/%d/fd/%s" % (helper, fd))
                        for fd in os.listdir("/proc/%d/fd" % helper)}
                if len(held) != 2:
                    # The reader would see no end while the helper is held.
                    return {"held": held}
                with open("/proc/%d/status" % helper) as f:
                    tool = int(re.search(r"^PPid:\s*(\d+)", f.read(), re.M).group(1))
                os.kill(tool, signal.SIGKILL)
                end = os.read(reader, 64)
                with open("/proc/%d/stat" % helper) as f:
                    state = f.read().rsplit(")", 1)[1].split()[0]
                return {"held": held, "end": end, "state": state}
            finally:
                # A held process dies of its SIGKILL once strace lets it go.
                if helper:
                    os.kill(helper, signal.SIGKILL)
                tracer.kill()
                tracer.wait()
                os.close(reader)
                port.close()

        for (handed, close_range), outcome in zip(rows, run_concurrently(one, rows)):
            with self.subTest(handed=handed, close_range=close_range):
                seen = result_of(self, outcome)
                held = seen["held"]
                self.assertIsNotNone(held, "the run ended without a held helper")
                self.assertEqual(len(held), 2, held)
                self.assertEqual([fd for fd in held if fd <= 2], [], held)
                self.assertEqual(len([target for target in held.values()
                                      if target.startswith("pipe:")]), 1, held)
                self.assertEqual(seen["end"], b"")
                self.assertEqual(seen["state"], "t", "the output's end came only with the helper's")

    def test_a_sandbox_that_stops_fork_keeps_the_status(self):
        # A seccomp filter that kills or traps fork: the run on a
        # drain-delay port ends with its status and line (the port left to
        # the process's end), as the status read gives it. So it does where
        # the caller's /proc/self/status cannot be read whole: no /proc, a
        # text longer than a page, one that comes in two pieces, one whose
        # read fails. Each is the filter's text (Seccomp: 2).
        if TOOL.emulator:
            self.skipTest("qemu-user starts a thread of its own, which the filter stops")
        require(TOOL.seccomp_launcher, "no seccomp launcher given (--seccomp-launcher)")
        kind = DRAIN_DELAY_PORT
        statuses = (None, "no /proc", "300 long groups, a filter", "in two pieces, a filter",
                    "unreadable")
        if TOOL.sanitized:
            statuses = statuses[:1] + statuses[2:]  # its runtime needs /proc
        rows = [(action, False, status) for action in SECCOMP_ACTIONS for status in statuses]
        rows += [(action, True, None) for action in SECCOMP_ACTIONS]

        def one(row):
            action, traced, status = row
            launcher = [TOOL.seccomp_launcher, action]
            if traced:
                # CTS read as asserted, the output queue the pty's (empty).
                status_read = status_read_succeeds(TIOCM_CTS, port_ioctl_number(
                    kind, [kind.argument], "TIOCMGET"))
                run, trace, port_bytes, settings_kept = port_run(
                    kind, [kind.argument], status_read, caller=launcher)
                forks = [call for call in strace_trace.parse_trace(trace)
                         if call.name in system_calls.FORK_CALLS]
                return {"run": run, "expected": (1, kind.line(True)), "forks": len(forks),
                        "port": (port_bytes, settings_kept), "trace": trace}
            port = PseudoTerminal()
            try:
                # A sanitized build's leak check clones a thread at the
                # exit, which the filter would stop: left out, as traced.
                env = dict(os.environ, ASAN_OPTIONS="detect_leaks=0")
                with contextlib.ExitStack() as stack:
                    if status == "no /proc":
                        caller = setup_caller(hidden_proc=True)
                    else:
                        caller = list(stack.enter_context(proc_status_caller(status)))
                    run = run_pinpeek([kind.argument], {kind.device: port.path},
                                      caller=caller + launcher, env=env,
                                      drivers={os.stat(port.path).st_rdev: kind.driver},
                                      timeout=20)
                return {"run": run, "expected": (254, STATUS_READ_FAILED_LINE), "forks": 0,
                        "port": (port.bytes_sent_to_port(), port.settings_unchanged()),
                        "trace": []}
            finally:
                port.close()

        for (action, traced, status), outcome in zip(rows, run_concurrently(one, rows)):
            with self.subTest(action=action, traced=traced, status=status):
                seen = result_of(self, outcome)
                run = seen["run"]
                self.assertEqual((run.status, run.stdout, run.stderr), seen["expected"] + (b"",),
                                 "\n".join(seen["trace"]))
                self.assertEqual(seen["forks"], 0, "\n".join(seen["trace"]))
                self.assertEqual(seen["port"], (b"", True))


class DriverWait(PinpeekTestCase):
    """A pl2303 adapter answers the first status read from what its last
    interrupt packet said, so the tool waits a few ms after the open, but
    only when a ttyUSB port's driver (its sysfs link, faked here in the
    run's own mount namespace) is pl2303, or that of the device a
    /dev/pinpeek link reaches; no other port looks it up. The
    drivers that set a drain delay, pl2303 among them, have a helper make
    the port's last close."""

    def test_only_a_pl2303_port_waits(self):
        cases = [
            PortKind("pl2303", "ttyUSB0", "100", "pl2303", True),
            PortKind("pl2303 at ttyUSB5", "ttyUSB5", "105", "pl2303", True),
            PortKind("spcp8x5", "ttyUSB0", "100", "SPCP8x5", True),
            PortKind("io_ti", "ttyUSB0", "100", "edgeport_ti_1", True),
            # The link's target as long as readlink's buffer (256 bytes)
            # holds whole, and one byte longer: cut there, its first 255
            # bytes name pl2303, but the driver is another.
            PortKind("a link of 255 bytes to pl2303", "ttyUSB0", "100", "p" * 234 + "/pl2303", True),
            PortKind("a link of 256 bytes to pl2303x", "ttyUSB0", "100", "p" * 234 + "/pl2303x", False),
            PortKind("ftdi_sio", "ttyUSB0", "100", "ftdi_sio", False),
            PortKind("cp210x", "ttyUSB0", "100", "cp210x", False),
            PortKind("ttyS, linked to pl2303", "ttyS1", "2", "pl2303", False),
            PortKind("ttyACM, linked to pl2303", "ttyACM0", "200", "pl2303", False),
            PortKind("ttyAMA, linked to pl2303", "ttyAMA0", "300", "pl2303", False),
            # A udev rule's link: the driver is the device's it reaches.
            PortKind("/dev/pinpeek/400 to a pl2303 ttyUSB", "ttyUSB7", "400", "pl2303", True,
                     link="pinpeek/400"),
            PortKind("/dev/pinpeek/499 to an ftdi_sio ttyUSB", "ttyUSB0", "499", "ftdi_sio", False,
                     link="pinpeek/499"),
            PortKind("/dev/pinpeek/401 to a ttyS", "ttyS1", "401", "serial8250", False,
                     link="pinpeek/401"),
        ]

        def one(kind):
            run, trace, port_bytes, settings_kept = port_run(kind, [kind.argument],
                                                             status_read_succeeds(0))
            # The trace is read here, in the row's own process.
            asked = []
            for call in system_calls.sleeps(trace, kind.path):
                # What the sleep asked of the kernel (not the time it took).
                found = re.search(r"\{tv_sec=(\d+), tv_nsec=(\d+)\}", " ".join(call.arguments))
                asked.append(int(found.group(1)) * 10**9 + int(found.group(2)) if found else None)
            return {"run": run, "trace": trace, "asked": asked,
                    "port rules": system_calls.port_rule_faults(trace, kind.path),
                    "looked up": bool(system_calls.sysfs_lookups(trace)),
                    "close": system_calls.close_faults(trace, kind.path, kind.helper,
                                                       timer_only=bool(TOOL.emulator)),
                    "misplaced": [str(call) for call in
                                  system_calls.misplaced_sleeps(trace, kind.path)],
                    "port": (port_bytes, settings_kept)}

        for kind, outcome in zip(cases, run_concurrently(one, cases)):
            with self.subTest(port=kind.label):
                seen = result_of(self, outcome)
                run, trace = seen["run"], "\n".join(seen["trace"])
                looked_up = kind.device.startswith("ttyUSB") or kind.link is not None
                waits = looked_up and kind.driver.split("/")[-1] == "pl2303"
                self.assertEqual((run.status, run.stdout), (0, kind.line(False)))
                self.assertEqual(seen["port rules"], [])
                self.assertEqual(seen["looked up"], looked_up, trace)
                self.assertEqual(seen["close"], [], trace)
                self.assertEqual(len(seen["asked"]), 1 if waits else 0, trace)
                # After the open and the lock, before the one status read.
                self.assertEqual(seen["misplaced"], [], trace)
                for nanoseconds in seen["asked"]:
                    # The 20 ms the manual page promises.
                    self.assertTrue(nanoseconds and 20 * 10**6 <= nanoseconds < 25 * 10**6,
                                    nanoseconds)
                self.assertEqual(seen["port"], (b"", True))


if __name__ == "__main__":
    tool_test_main(__doc__)
