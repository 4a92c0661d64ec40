#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""End-to-end tests of the Linux pinpeek binary.

The whole script runs in the sandbox (pinpeek_harness/sandbox.py), and every
run of the tool in a mount namespace of its own whose /dev is a fresh tmpfs
holding only the nodes a test puts there, so no run can reach one of the
machine's own serial ports (here /dev/ttyS0 is the console). The "ports" are
pseudo-terminals owned by the test, bind-mounted at the device paths the tool
maps COM names to. What the kernel would do on a real port (a modem-status
read that succeeds, an error no pty gives) is injected with strace, on the
port only; under qemu-user strace traces qemu, which makes the program's
calls on the port as host calls of the same kind.

Usage: linux_end_to_end.py PATH_TO_PINPEEK [--emulator QEMU] [unittest options]
"""

import errno
import fcntl
import functools
import json
import operator
import os
import pickle
import re
import resource
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import termios
import threading
import time
import traceback
import typing
import unittest
from typing import Callable, NamedTuple, Optional

from pinpeek_harness import (STATUS_READ_FAILED_LINE, PseudoTerminal, cts_line,
                           enter_sandbox, exit_missing, make_private_dev, mount_tmpfs,
                           open_failed_line, other_users_exist, require, run_unittests,
                           unshare_mounts)
from pinpeek_harness import system_calls

PINPEEK = None  # set from the command line
EMULATOR = []   # qemu-user for a binary of another architecture (--emulator)
NOBODY = 65534
PORT = "/dev/ttyS1"  # COM2, where most tests put their pty


def _fake_sysfs_drivers(drivers):
    """Covers /sys/dev/char with a tmpfs in which each character device of
    `drivers` (st_rdev -> driver name) has the driver link of a USB serial
    adapter, as the kernel shows it under /sys/dev/char/MAJOR:MINOR."""
    mount_tmpfs("/sys/dev/char")
    for rdev, driver in drivers.items():
        device = "/sys/dev/char/%d:%d/device" % (os.major(rdev), os.minor(rdev))
        os.makedirs(device)
        os.makedirs("/sys/dev/char/drivers/%s" % driver, exist_ok=True)
        os.symlink("../../drivers/%s" % driver, os.path.join(device, "driver"))


def _enter_private_dev(devices, close_fds, unprivileged, drivers, before_exec):
    """Runs in the child before exec: its own mounts, its own /dev holding
    `devices`, then `before_exec` (a function, or None). Any failure raises,
    and subprocess then never starts the tool."""
    unshare_mounts()
    if drivers:
        _fake_sysfs_drivers(drivers)
    make_private_dev(devices)
    if unprivileged:
        os.setgroups([])
        os.setgid(NOBODY)
        os.setuid(NOBODY)
    for fd in close_fds:
        os.close(fd)
    if before_exec:
        before_exec()


class Run:
    def __init__(self, status, stdout, stderr):
        self.status, self.stdout, self.stderr = status, stdout, stderr


def run_pinpeek(arguments, devices=None, stdout=subprocess.PIPE, close_fds=(),
                wrapper=(), env=None, unprivileged=False, drivers=None, caller=(),
                before_exec=None, timeout=60):
    """Runs the tool with `arguments` inside a private /dev holding `devices`
    (device name -> path of the node to place there). `wrapper`: a command
    the tool runs under (strace); `caller`: a command between the wrapper
    and the tool that execs it (see CALLER). `unprivileged`: run as nobody
    (needs root). `drivers`: driver links to show in sysfs (see
    _fake_sysfs_drivers). `before_exec`: called in the child last. A run
    that has not ended after `timeout` seconds raises TimeoutExpired."""
    devices = devices or {}
    binary = PINPEEK
    staging_dir = None
    try:
        if unprivileged:
            # The build tree may not be reachable for nobody.
            staging_dir = tempfile.mkdtemp(prefix="pinpeek-nobody-")
            os.chmod(staging_dir, 0o755)
            binary = os.path.join(staging_dir, "pinpeek")
            shutil.copy(PINPEEK, binary)
            os.chmod(binary, 0o755)
        process = subprocess.run(
            list(wrapper) + list(caller) + EMULATOR + [binary] + list(arguments),
            stdin=subprocess.DEVNULL, stdout=stdout, stderr=subprocess.PIPE, env=env,
            preexec_fn=lambda: _enter_private_dev(devices, close_fds, unprivileged, drivers,
                                                  before_exec),
            timeout=timeout)
    finally:
        if staging_dir:
            shutil.rmtree(staging_dir)
    return Run(process.returncode, process.stdout, process.stderr)


def modem_lines(bits):
    """strace's poke data for an int that holds `bits`."""
    return struct.pack("<i", bits).hex()


def traced_run(arguments, devices=None, tamper=(), drivers=None, **options):
    """Runs the tool under strace (natively, or qemu under it) with the
    tampering options `tamper` (and run_pinpeek's `options`); returns the
    run and the trace's lines."""
    strace = shutil.which("strace")
    require(strace, "strace is not installed")
    # A sanitized build's runtime installs no signal handler of its own, so
    # that the close tests see the tool's signal state alone.
    env = dict(os.environ, ASAN_OPTIONS="detect_leaks=0:handle_segv=0:handle_sigbus=0:handle_sigfpe=0")
    with tempfile.NamedTemporaryFile(prefix="pinpeek-strace-") as log:
        run = run_pinpeek(arguments, devices, env=env, drivers=drivers,
                          wrapper=[strace] + system_calls.STRACE_OPTIONS
                          + ["-o", log.name] + list(tamper), **options)
        return run, log.read().decode(errors="replace").splitlines()


def status_read_succeeds(bits, only_at=None):
    """strace options that make the port's ioctls succeed (a pty fails
    TIOCMGET) and read `bits`: TIOCMGET sees them as the modem lines and
    TIOCOUTQ as the bytes waiting in the output queue. `only_at`: only the
    ioctl of that number (from 1), the status read (see ioctl_number); the
    output queue is then the pty's own, which is always empty. strace's
    path filter (-P) would also hide the calls the close tests look at, so
    this injects into every ioctl of the run; each test checks that all of
    them were on the port."""
    when = ":when=%d" % only_at if only_at else ""
    return ["-e", "inject=ioctl:retval=0:poke_exit=@arg3=%s%s" % (modem_lines(bits), when)]


def ioctl_number(arguments, devices, request):
    """Which of the run's ioctls is the first `request` (TIOCMGET, the
    status read; TIOCOUTQ, the close's look at the output queue), from a
    traced run that tampers with nothing: whatever the tool asks before it,
    it asks whatever the status read then gives (a pty fails TIOCMGET, and
    the close follows the read, failed or not)."""
    _, trace = traced_run(arguments, devices)
    names = [system_calls.requests(call) for call in system_calls.parse_trace(trace)
             if call.name == "ioctl"]
    return [index for index, requests in enumerate(names, 1) if request in requests][0]


def ioctls_elsewhere(trace):
    return [call for call in system_calls.parse_trace(trace)
            if call.name == "ioctl" and not system_calls.on_port(call, PORT)]


# What a dynamically linked build's loader or qemu-user reads on their own.
# (An empty path is a call on an open descriptor, AT_EMPTY_PATH.)
RUNTIME_PATHS = re.compile(r'^(/etc/ld\.so|/lib|/usr/lib|/proc/|/sys/|/etc/qemu-binfmt/|$)')
# The calls that name a file or touch a descriptor's device.
FILE_CALLS = {"open", "openat", "openat2", "creat", "stat", "lstat", "fstatat64", "newfstatat",
              "statx", "access", "faccessat", "faccessat2", "readlink", "readlinkat", "mknod",
              "mknodat", "mkdir", "mkdirat", "unlink", "unlinkat", "rename", "renameat",
              "truncate", "chdir", "ioctl", "flock", "write", "writev"}


class PinpeekTestCase(unittest.TestCase):
    def setUp(self):
        self.port = PseudoTerminal()
        self.addCleanup(self.port.close)

    def assertPortUntouched(self):
        self.assertEqual(self.port.bytes_sent_to_port(), b"")
        self.assertTrue(self.port.settings_unchanged())


class MappedName(NamedTuple):
    arguments: list
    device: str  # the node below /dev the name reaches


class UnmappedName(NamedTuple):
    arguments: list
    com_name: bytes  # the port as the line names it


class NameMapping(PinpeekTestCase):
    def test_mapped_names_reach_their_device(self):
        # A pty has no modem lines, so reaching it shows as the status failure.
        cases = [
            MappedName(arguments=[], device="ttyS0"),
            MappedName(arguments=["2"], device="ttyS1"),
            MappedName(arguments=["99"], device="ttyS98"),
            MappedName(arguments=["100"], device="ttyUSB0"),
            MappedName(arguments=["199"], device="ttyUSB99"),
            MappedName(arguments=["200"], device="ttyACM0"),
            MappedName(arguments=["299"], device="ttyACM99"),
            MappedName(arguments=["300"], device="ttyAMA0"),
            MappedName(arguments=["399"], device="ttyAMA99"),
        ]
        for arguments, device in cases:
            with self.subTest(arguments=arguments):
                run = run_pinpeek(arguments, {device: self.port.path})
                self.assertEqual(run.status, 254)
                self.assertEqual(run.stdout, STATUS_READ_FAILED_LINE)
                self.assertEqual(run.stderr, b"")
                self.assertPortUntouched()

    def test_unmapped_or_missing_names_fail_to_open(self):
        # The pty sits at /dev/ttyS1 (COM2); none of these names reach it.
        cases = [
            UnmappedName(arguments=["3"], com_name=b"COM3:"),
            UnmappedName(arguments=["3", "/n"], com_name=b"COM3:"),
            UnmappedName(arguments=["-N", "101"], com_name=b"COM101:"),
            UnmappedName(arguments=["400"], com_name=b"COM400:"),
            UnmappedName(arguments=["2x"], com_name=b"COM2x:"),
            UnmappedName(arguments=["2 "], com_name=b"COM2 :"),
            UnmappedName(arguments=["4 a"], com_name=b"COM4 a:"),
            UnmappedName(arguments=["1/../ttyS1"], com_name=b"COM1/../ttyS1:"),
            UnmappedName(arguments=["0", "3"], com_name=b"COM3:"),
        ]
        for arguments, com_name in cases:
            with self.subTest(arguments=arguments):
                run = run_pinpeek(arguments, {"ttyS1": self.port.path})
                self.assertEqual(run.status, 255)
                self.assertEqual(run.stdout, open_failed_line(com_name))
                self.assertEqual(run.stderr, b"")
                self.assertPortUntouched()

    def test_quiet_switch_keeps_the_status_failure_line(self):
        for arguments in (["/n", "2"], ["2", "-n"]):
            with self.subTest(arguments=arguments):
                run = run_pinpeek(arguments, {"ttyS1": self.port.path})
                self.assertEqual(run.status, 254)
                self.assertEqual(run.stdout, STATUS_READ_FAILED_LINE)

class RulesCase(NamedTuple):
    arguments: list
    modem_lines: Optional[int]  # the port's ioctls made to succeed with these lines; None: the pty's own
    status: int
    output: bytes
    line_writes: int  # writes of the line


class SystemCalls(PinpeekTestCase):
    """What the tool asks of the kernel, seen through strace: the rules on
    the port's descriptor (system_calls.port_rule_faults), however the C
    library, the architecture or a harmless change shape the calls."""

    def test_names_outside_the_table_touch_no_file(self):
        for name in ("3x", "4 a", "400", "1/../../etc/passwd"):
            with self.subTest(name=name):
                run, trace = traced_run([name])
                self.assertEqual(run.status, 255)
                calls = [call for call in system_calls.parse_trace(trace)
                         if call.name in FILE_CALLS]
                binary = os.path.realpath(PINPEEK)
                writes = [call for call in calls if call.name in ("write", "writev")]
                # A call on a descriptor alone (an ioctl, a lock) touches a file.
                touched = [call for call in calls if call not in writes and not (
                    system_calls.quoted_paths(call)
                    and all(RUNTIME_PATHS.match(path) or path == binary
                            for path in system_calls.quoted_paths(call)))]
                self.assertEqual(touched, [])
                self.assertEqual(len(writes), 1, calls)
                self.assertRegex(writes[0].arguments[0], r"^1<")
                self.assertIn("Kann Comport", writes[0].arguments[1])

    def test_port_rules_hold_on_every_path(self):
        cases = [
            RulesCase(arguments=["2"], modem_lines=None, status=254,  # a pty: ENOTTY
                      output=STATUS_READ_FAILED_LINE, line_writes=1),
            RulesCase(arguments=["2"], modem_lines=0, status=0, output=cts_line(b"COM2:", False),
                      line_writes=1),
            RulesCase(arguments=["2", "/n"], modem_lines=TIOCM_CTS, status=1, output=b"",
                      line_writes=0),
        ]
        for arguments, bits, status, output, writes in cases:
            with self.subTest(arguments=arguments, lines=bits):
                tamper = status_read_succeeds(bits) if bits is not None else ()
                run, trace = traced_run(arguments, {"ttyS1": self.port.path}, tamper)
                self.assertEqual((run.status, run.stdout), (status, output))
                self.assertEqual(system_calls.port_rule_faults(trace, PORT, writes), [],
                                 "\n".join(trace))
                self.assertEqual(ioctls_elsewhere(trace), [])
                self.assertPortUntouched()


# A caller that hands the tool a signal state of its own, as a shell or a
# supervisor would, and execs it: python3 -c CALLER_SCRIPT STATE COMMAND...,
# STATE a JSON object: the signals it ignores, blocks and sends itself once
# (pending), and ITIMER_REAL's value and interval in seconds (or null). Just
# before exec it writes its SigBlk, SigIgn, SigPnd and ShdPnd lines from
# /proc/self/status to standard error. A pending signal and a timer
# survive exec but not fork, so the caller runs after strace's fork, as the
# tool's own process.
CALLER_SCRIPT = """
import json, os, signal, sys
state, command = json.loads(sys.argv[1]), sys.argv[2:]
# Python ignores these two itself; a shell hands them over at their defaults.
signal.signal(signal.SIGPIPE, signal.SIG_DFL)
signal.signal(signal.SIGXFSZ, signal.SIG_DFL)
for number in state["ignored"]:
    signal.signal(number, signal.SIG_IGN)
signal.pthread_sigmask(signal.SIG_BLOCK, state["blocked"])
for number in state["pending"]:
    os.kill(os.getpid(), number)
with open("/proc/self/status") as status:
    sys.stderr.write("".join(line for line in status
                             if line.startswith(("SigBlk", "SigIgn", "SigPnd", "ShdPnd"))))
sys.stderr.flush()
if state["timer"]:
    signal.setitimer(signal.ITIMER_REAL, *state["timer"])
os.execvp(command[0], command)
"""


def caller(ignored=(), blocked=(), pending=(), timer=None):
    state = {"ignored": list(ignored), "blocked": list(blocked), "pending": list(pending),
             "timer": list(timer) if timer else None}
    return [sys.executable, "-c", CALLER_SCRIPT, json.dumps(state)]


def signal_masks(status_text):
    """The signal masks of a /proc/PID/status text, as numbers: blocked,
    pending (the thread's and the process's), ignored, caught."""
    fields = dict(line.split(":", 1) for line in status_text.splitlines() if ":" in line)
    def mask(*names):
        return functools.reduce(operator.or_, (int(fields[name], 16) for name in names
                                               if name in fields), 0)
    return {"blocked": mask("SigBlk"), "pending": mask("SigPnd", "ShdPnd"),
            "ignored": mask("SigIgn"), "caught": mask("SigCgt")}


def signal_bits(*numbers):
    return functools.reduce(operator.or_, (1 << (number - 1) for number in numbers), 0)


class FullPipe:
    """A pipe filled up to its capacity: a write to it blocks until the
    test reads the filler. close() ends it (and a writer left blocked by a
    failure)."""

    def __init__(self):
        self.reader, self.writer = os.pipe()
        os.set_blocking(self.writer, False)
        self.filler = 0
        try:
            while True:
                self.filler += os.write(self.writer, b"f" * 65536)
        except BlockingIOError:
            pass
        os.set_blocking(self.writer, True)

    def close_writer(self):
        if self.writer is not None:
            os.close(self.writer)
            self.writer = None

    def close(self):
        self.close_writer()
        os.close(self.reader)

    def read_filler(self):
        """Reads the filler back, which makes room for a blocked writer."""
        data = b""
        while len(data) < self.filler:
            data += os.read(self.reader, self.filler - len(data))
        if data != b"f" * self.filler:
            raise AssertionError("the filler did not come back whole")
        self.filler = 0

    def bytes_after_filler(self):
        """What the writers wrote after the filler, once they have ended."""
        self.read_filler()
        self.close_writer()
        data = b""
        while True:
            chunk = os.read(self.reader, 65536)
            if not chunk:
                return data
            data += chunk


def blocked_writer(binary, ancestor, timeout=20):
    """Waits until a process running `binary` whose grandparent is
    `ancestor` (this process, with strace between them) sleeps in a pipe
    write, and returns its pid and its signal masks then (see
    signal_masks), or (None, None)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                if os.readlink("/proc/%s/exe" % pid) != binary:
                    continue
                with open("/proc/%s/status" % pid) as f:
                    status = f.read()
                parent = re.search(r"^PPid:\s*(\d+)", status, re.M).group(1)
                with open("/proc/%s/status" % parent) as f:
                    grandparent = re.search(r"^PPid:\s*(\d+)", f.read(), re.M).group(1)
                if int(grandparent) != ancestor:
                    continue
                with open("/proc/%s/wchan" % pid) as f:
                    if "pipe_write" not in f.read():
                        continue
                with open("/proc/%s/status" % pid) as f:
                    return int(pid), signal_masks(f.read())
            except (OSError, AttributeError):
                continue
        time.sleep(0.01)
    return None, None


def run_concurrently(function, items, at_once=None):
    """Runs function(item) for each of `items`, each in a process of its
    own (forked, so no thread of this one is in its way), `at_once` of
    them at a time (all by default), and returns their results in order.
    A row that raised comes back as an AssertionError with its traceback."""
    sys.stdout.flush()
    sys.stderr.flush()
    items = list(items)
    at_once = at_once or len(items)
    results, running = [None] * len(items), []
    def collect(index, pid, reader):
        with os.fdopen(reader, "rb") as f:
            data = f.read()
        os.waitpid(pid, 0)
        results[index] = (pickle.loads(data) if data
                          else ("error", "the row's process ended without a result"))
    for index, item in enumerate(items):
        if len(running) >= at_once:
            collect(*running.pop(0))
        reader, writer = os.pipe()
        pid = os.fork()
        if pid == 0:
            os.close(reader)
            try:
                result = ("done", function(item))
            except BaseException:
                result = ("error", traceback.format_exc())
            with os.fdopen(writer, "wb") as f:
                pickle.dump(result, f)
            os._exit(0)
        os.close(writer)
        running.append((index, pid, reader))
    for entry in running:
        collect(*entry)
    out = []
    for kind, value in results:
        if kind == "error":
            out.append(AssertionError(value))
        else:
            out.append(value)
    return out


def result_of(test, outcome):
    """A row's result from run_concurrently, or the row's failure."""
    if isinstance(outcome, AssertionError):
        test.fail(str(outcome))
    return outcome


# Modem lines as TIOCMGET reports them.
TIOCM_CAR, TIOCM_RNG, TIOCM_DSR, TIOCM_CTS = (termios.TIOCM_CAR, termios.TIOCM_RNG,
                                              termios.TIOCM_DSR, termios.TIOCM_CTS)


class PortKind(typing.NamedTuple):
    """A pty standing in for a port: where it sits, the COM number that
    reaches it, and the driver its sysfs link names (None: not looked up)."""
    label: str
    device: str
    argument: str
    driver: typing.Optional[str]
    helper: bool  # its driver sets a drain delay: a helper makes the last close

    @property
    def path(self):
        return "/dev/" + self.device

    def line(self, asserted):
        return cts_line(b"COM%s:" % self.argument.encode(), asserted)


# The port kinds of the close tests: a pty at a ttyUSB name whose sysfs link
# names pl2303, whose driver sets a drain delay, and one at a ttyS name.
DRAIN_DELAY_PORT = PortKind("ttyUSB, pl2303", "ttyUSB0", "100", "pl2303", True)
UART_PORT = PortKind("ttyS", "ttyS1", "2", None, False)
CLOSE_PORT_KINDS = (DRAIN_DELAY_PORT, UART_PORT)


def port_run(kind, arguments, tamper=(), **options):
    """A traced run of the tool on a pty of its own at `kind`'s place;
    returns (run, trace, bytes the port got, whether its settings held)."""
    options.setdefault("timeout", 20)
    port = PseudoTerminal()
    try:
        drivers = {os.stat(port.path).st_rdev: kind.driver} if kind.driver else None
        devices = {kind.device: port.path}
        run, trace = traced_run(arguments, devices, tamper, drivers=drivers, **options)
        return run, trace, port.bytes_sent_to_port(), port.settings_unchanged()
    finally:
        port.close()


def port_ioctl_number(kind, arguments, request):
    """ioctl_number for a run on `kind`."""
    _, trace, _, _ = port_run(kind, arguments)
    names = [system_calls.requests(call) for call in system_calls.parse_trace(trace)
             if call.name == "ioctl"]
    return [index for index, requests in enumerate(names, 1) if request in requests][0]


def ioctls_off_port(trace, path):
    return [call for call in system_calls.parse_trace(trace)
            if call.name == "ioctl" and not system_calls.on_port(call, path)]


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
]


class CallerCase(typing.NamedTuple):
    """The caller's state at exec (see CALLER_SCRIPT), a SIGALRM sent to
    the tool at a point of its run, and how the run ends. `alarm_at`:
    "close", strace sends it as the tool's process enters its close of the
    port; "write", the test sends it once /proc shows the write blocked
    (standard output is a full pipe). A run that `ends_by` a signal dies of
    it and writes nothing; otherwise it ends with status 0 and its line,
    once the test drains the pipe. One that `reaches_write` has its signal
    state read from /proc while its write blocks: the caller's, with
    `pending_at_write` pending besides."""
    label: str
    ignored: tuple = ()
    blocked: tuple = ()
    pending: tuple = ()
    timer: typing.Optional[tuple] = None
    alarm_at: typing.Optional[str] = None
    ends_by: typing.Optional[int] = None
    reaches_write: bool = True
    pending_at_write: tuple = ()


ALRM = signal.SIGALRM
# A caller's timer that is still running when the tool ends: the trace
# shows the tool's process arm or disarm none (signal_state_faults).
HOUR = 3600
CALLER_CASES = [
    CallerCase("SIGALRM at its default"),
    CallerCase("SIGALRM ignored", ignored=(ALRM,)),
    CallerCase("SIGALRM blocked", blocked=(ALRM,)),
    CallerCase("SIGALRM blocked, one pending", blocked=(ALRM,), pending=(ALRM,)),
    CallerCase("signal 34 blocked, one pending", blocked=(34,), pending=(34,)),
    CallerCase("signal 35 blocked, one pending", blocked=(35,), pending=(35,)),
    CallerCase("signal 64 blocked, one pending", blocked=(64,), pending=(64,)),
    CallerCase("SIGCHLD ignored: children reaped by the kernel", ignored=(signal.SIGCHLD,)),
    CallerCase("ITIMER_REAL armed for an hour", timer=(HOUR, 0)),
    CallerCase("ITIMER_REAL armed for an hour, every hour", timer=(HOUR, HOUR)),
    CallerCase("SIGALRM during the close", alarm_at="close", ends_by=ALRM, reaches_write=False),
    CallerCase("SIGALRM blocked, one sent during the close", blocked=(ALRM,), alarm_at="close",
               pending_at_write=(ALRM,)),
    CallerCase("SIGALRM during the blocked write", alarm_at="write", ends_by=ALRM),
]


def caller_case_run(case_and_kind):
    """One row of the caller table on one port kind, in a process of its
    own: what the run gave and what /proc showed at its blocked write."""
    case, kind = case_and_kind
    # The process blocked in the write: the tool, or qemu running it.
    binary = os.path.realpath(shutil.which(EMULATOR[0]) if EMULATOR else PINPEEK)
    starter = caller(case.ignored, case.blocked, case.pending, case.timer)
    tamper = list(status_read_succeeds(0))
    if case.alarm_at == "close":
        # The first close of the port in each process: the tool's own (a
        # helper's, which handles SIGALRM, gets one too).
        tamper += ["-P", kind.path, "-e", "inject=close:signal=SIGALRM:when=1"]
    pipe = FullPipe()
    seen = {"masks": None}
    def at_the_write():
        pid, masks = blocked_writer(binary, os.getpid())
        # qemu-user keeps the guest's signal state itself.
        if not EMULATOR:
            seen["masks"] = masks
        if case.alarm_at == "write" and pid:
            os.kill(pid, ALRM)
        elif not case.ends_by:
            pipe.read_filler()
    reader = None
    if case.reaches_write:
        reader = threading.Thread(target=at_the_write)
        reader.start()
    try:
        run, trace, port_bytes, settings_kept = port_run(kind, [kind.argument], tamper,
                                                         caller=starter, stdout=pipe.writer,
                                                         timeout=30)
        if reader:
            reader.join()
        output = pipe.bytes_after_filler()
    finally:
        pipe.close()
    # The trace is read here, in the row's own process. Where strace sends
    # the signal, it traces the port's calls alone (-P), and those rows
    # look at the status, the bytes and /proc alone.
    traced = case.alarm_at != "close"
    return {"status": run.status, "output": output, "stderr": run.stderr, "trace": trace,
            "masks": seen["masks"], "port": (port_bytes, settings_kept),
            "close": system_calls.close_faults(trace, kind.path, kind.helper,
                                               timer_only=bool(EMULATOR)) if traced else [],
            "signal state": system_calls.signal_state_faults(
                trace, kind.path, timers_only=bool(EMULATOR)) if traced else []}


class PortClose(PinpeekTestCase):
    """After the status read, failed or not, the tool closes the port
    before it writes, when nothing waits in the port's output queue; when
    something does, or the queue cannot be read, it leaves the port to the
    process's end, so that no other writer's data is cut. On a port whose
    driver sets a drain delay (a ttyUSB pty whose sysfs link names pl2303)
    the last close is a helper process's, under its own timer, and the
    tool's own process changes no signal action, mask or timer of the
    caller's. What TIOCMGET and TIOCOUTQ give is injected: strace injects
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
            run, trace, port_bytes, settings_kept = port_run(
                kind, arguments, list(tamper) + list(case.tamper),
                close_fds=(1,) if stdout_closed else (),
                stdout=subprocess.DEVNULL if stdout_closed else subprocess.PIPE)
            # The trace is read here, in the row's own process.
            line = STATUS_READ_FAILED_LINE if case.status == 254 else (
                b"" if quiet else kind.line(case.status))
            closed = case.closed_with_helper if kind.helper else case.closed_without
            return {"run": run, "line": line, "trace": trace,
                    "ioctls elsewhere": ioctls_off_port(trace, kind.path),
                    "port rules": system_calls.port_rule_faults(trace, kind.path,
                                                                1 if line else 0),
                    "close": system_calls.close_faults(
                        trace, kind.path, kind.helper, timer_only=bool(EMULATOR))
                    if closed else system_calls.port_closes(trace, kind.path),
                    "signal state": system_calls.signal_state_faults(
                        trace, kind.path, timers_only=bool(EMULATOR)),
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
                self.assertEqual(seen["port"], (b"", True))

    def test_the_callers_signals_and_timers_are_never_touched(self):
        # The rows are the caller's state at exec, each on both port kinds.
        # At the blocked write the tool's masks are the caller's (what it
        # ignores, plus SIGPIPE and SIGXFSZ, which the tool ignores for its
        # write; with what the row names pending besides); no signal is
        # caught. The trace shows the tool's
        # own process change no action but those two, no mask for good,
        # no timer.
        rows = [(case, kind) for case in CALLER_CASES for kind in CLOSE_PORT_KINDS]
        for (case, kind), outcome in zip(rows, run_concurrently(caller_case_run, rows)):
            with self.subTest(caller=case.label, port=kind.label):
                seen = result_of(self, outcome)
                trace = "\n".join(seen["trace"])
                if case.ends_by:
                    expected = (-case.ends_by, b"")
                else:
                    expected = (0, kind.line(False))
                self.assertEqual((seen["status"], seen["output"]), expected, seen["stderr"])
                self.assertEqual(seen["port"], (b"", True))
                self.assertEqual(seen["close"], [], trace)
                self.assertEqual(seen["signal state"], [], trace)
                if case.reaches_write and not EMULATOR:
                    handed_over = signal_masks(seen["stderr"].decode())
                    self.assertEqual(seen["masks"], {
                        "blocked": handed_over["blocked"],
                        "pending": handed_over["pending"] | signal_bits(*case.pending_at_write),
                        "ignored": handed_over["ignored"] | signal_bits(signal.SIGPIPE,
                                                                          signal.SIGXFSZ),
                        "caught": 0})


class DriverWait(PinpeekTestCase):
    """A pl2303 adapter answers the first status read from what its last
    interrupt packet said, so the tool waits a few ms after the open, but
    only when a ttyUSB port's driver (its sysfs link, faked here in the
    run's own mount namespace) is pl2303; no other port looks it up. The
    drivers that set a drain delay, pl2303 among them, have a helper make
    the port's last close."""

    def test_only_a_pl2303_port_waits(self):
        cases = [
            PortKind("pl2303", "ttyUSB0", "100", "pl2303", True),
            PortKind("pl2303 at ttyUSB5", "ttyUSB5", "105", "pl2303", True),
            PortKind("spcp8x5", "ttyUSB0", "100", "SPCP8x5", True),
            PortKind("io_ti", "ttyUSB0", "100", "edgeport_ti_1", True),
            PortKind("ftdi_sio", "ttyUSB0", "100", "ftdi_sio", False),
            PortKind("cp210x", "ttyUSB0", "100", "cp210x", False),
            PortKind("ttyS, linked to pl2303", "ttyS1", "2", "pl2303", False),
            PortKind("ttyACM, linked to pl2303", "ttyACM0", "200", "pl2303", False),
            PortKind("ttyAMA, linked to pl2303", "ttyAMA0", "300", "pl2303", False),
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
                                                       timer_only=bool(EMULATOR)),
                    "misplaced": [str(call) for call in
                                  system_calls.misplaced_sleeps(trace, kind.path)],
                    "port": (port_bytes, settings_kept)}

        for kind, outcome in zip(cases, run_concurrently(one, cases)):
            with self.subTest(port=kind.label):
                seen = result_of(self, outcome)
                run, trace = seen["run"], "\n".join(seen["trace"])
                looked_up = kind.device.startswith("ttyUSB")
                waits = looked_up and kind.driver == "pl2303"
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


class Sharing(PinpeekTestCase):
    def test_port_locked_by_another_program_fails_to_open(self):
        # Any lock another program holds shuts the tool out: a shared one
        # too, since the tool asks for the port unshared.
        holder = os.open(self.port.path, os.O_RDWR | os.O_NOCTTY)
        self.addCleanup(os.close, holder)
        for lock in ("LOCK_EX", "LOCK_SH"):
            fcntl.flock(holder, getattr(fcntl, lock) | fcntl.LOCK_NB)
            for arguments in (["2"], ["2", "/n"]):
                with self.subTest(lock=lock, arguments=arguments):
                    run = run_pinpeek(arguments, {"ttyS1": self.port.path})
                    self.assertEqual(run.status, 255)
                    self.assertEqual(run.stdout, open_failed_line(b"COM2:"))
            fcntl.flock(holder, fcntl.LOCK_UN)
        run = run_pinpeek(["2"], {"ttyS1": self.port.path})
        self.assertEqual(run.status, 254)

    def test_port_open_elsewhere_without_a_lock_still_opens(self):
        other = os.open(self.port.path, os.O_RDWR | os.O_NOCTTY)
        self.addCleanup(os.close, other)
        run = run_pinpeek(["2"], {"ttyS1": self.port.path})
        self.assertEqual(run.status, 254)
        # And the run left no lock behind.
        fcntl.flock(other, fcntl.LOCK_EX | fcntl.LOCK_NB)


class OutputState(NamedTuple):
    label: str
    stdout: int  # the descriptor the tool's standard output is
    close_fds: tuple = ()  # descriptors closed before exec
    before_exec: Optional[Callable[[], None]] = None  # called in the child last


class OutputRun(NamedTuple):
    arguments: list
    status: int


class StandardOutputFaults(PinpeekTestCase):
    """The exit status holds whatever state standard output is in, and the
    line meant for it never reaches the port."""

    def outputs(self):
        """Each state of standard output, as an OutputState."""
        full = open("/dev/full", "wb")
        self.addCleanup(full.close)
        reader, writer = os.pipe()
        os.close(reader)  # a reader that has gone away: EPIPE, SIGPIPE
        self.addCleanup(os.close, writer)
        limited = tempfile.TemporaryFile()
        self.addCleanup(limited.close)
        def file_size_limit():
            # Over it, a write raises SIGXFSZ, or fails with EFBIG where that is ignored.
            resource.setrlimit(resource.RLIMIT_FSIZE, (0, resource.RLIM_INFINITY))
        return [OutputState(label="full", stdout=full.fileno()),
                OutputState(label="broken pipe", stdout=writer),
                OutputState(label="closed", stdout=subprocess.DEVNULL, close_fds=(1,)),
                OutputState(label="all three closed", stdout=subprocess.DEVNULL, close_fds=(0, 1, 2)),
                OutputState(label="a file over RLIMIT_FSIZE", stdout=limited.fileno(),
                            before_exec=file_size_limit)]

    def test_exit_status_survives_the_output(self):
        runs = [OutputRun(arguments=["2"], status=254), OutputRun(arguments=["3"], status=255),
                OutputRun(arguments=["3", "/n"], status=255)]
        for arguments, status in runs:
            for label, stdout, close_fds, before_exec in self.outputs():
                with self.subTest(arguments=arguments, output=label):
                    run = run_pinpeek(arguments, {"ttyS1": self.port.path},
                                      stdout=stdout, close_fds=close_fds,
                                      before_exec=before_exec)
                    self.assertEqual(run.status, status)
                    self.assertPortUntouched()

class FailureTable(PinpeekTestCase):
    """Each way the Linux run can fail, and the status and line it gives."""

    def test_no_such_device(self):
        run = run_pinpeek(["2"], {"ttyS0": self.port.path})
        self.assertEqual((run.status, run.stdout), (255, open_failed_line(b"COM2:")))

    def test_not_a_terminal(self):
        # A pty has no modem lines (ENOTTY); nor has an ordinary file.
        with tempfile.NamedTemporaryFile() as ordinary:
            for source in (self.port.path, ordinary.name):
                with self.subTest(source=source):
                    run = run_pinpeek(["2"], {"ttyS1": source})
                    self.assertEqual((run.status, run.stdout), (254, STATUS_READ_FAILED_LINE))


class AsNobody(PinpeekTestCase):
    """Failures that only another user meets; running the tool as nobody
    needs root."""

    def setUp(self):
        require(other_users_exist(), "running the tool as nobody needs root")
        super().setUp()

    def test_permission_denied(self):
        os.fchmod(self.port.slave, 0o600)
        run = run_pinpeek(["2"], {"ttyS1": self.port.path}, unprivileged=True)
        self.assertEqual((run.status, run.stdout), (255, open_failed_line(b"COM2:")))
        self.assertEqual(run.stderr, b"")

    def test_device_busy(self):
        # TIOCEXCL set by another program: open() answers EBUSY to all but root.
        os.fchmod(self.port.slave, 0o666)
        run = run_pinpeek(["2"], {"ttyS1": self.port.path}, unprivileged=True)
        self.assertEqual(run.status, 254, "nobody can open the port when it is not busy")
        fcntl.ioctl(self.port.slave, termios.TIOCEXCL)
        try:
            run = run_pinpeek(["2"], {"ttyS1": self.port.path}, unprivileged=True)
        finally:
            fcntl.ioctl(self.port.slave, termios.TIOCNXCL)
        self.assertEqual((run.status, run.stdout), (255, open_failed_line(b"COM2:")))



class InjectedFault(NamedTuple):
    label: str
    calls: str  # the system calls strace injects into, as -e inject= names them
    error: int
    status: int
    line: bytes


class ShortWrite(NamedTuple):
    injected: str  # what the first writes give, as strace's inject= says it
    lost: int      # bytes of the line lost
    writes: int    # writes of the line


class InjectedFaults(PinpeekTestCase):
    """Errors no pseudo-terminal gives, injected with strace on the calls
    that name the port or use its descriptor (-P). Under qemu-user they hit
    the host call qemu makes for the program's open, lock or ioctl, and
    qemu hands the errno back to the program, so each case still means what
    it says."""

    def test_injected_faults(self):
        open_failed, status_failed = open_failed_line(b"COM2:"), STATUS_READ_FAILED_LINE
        opens = "open,openat,openat2"
        cases = [
            InjectedFault(label="no device behind the node", calls=opens, error=errno.ENXIO,
                          status=255, line=open_failed),
            InjectedFault(label="driver gone", calls=opens, error=errno.ENODEV, status=255,
                          line=open_failed),
            InjectedFault(label="lock refused", calls="flock", error=errno.EAGAIN, status=255,
                          line=open_failed),
            InjectedFault(label="adapter unplugged", calls="ioctl", error=errno.EIO, status=254,
                          line=status_failed),
            InjectedFault(label="modem-status ioctl unsupported", calls="ioctl", error=errno.EINVAL,
                          status=254, line=status_failed),
            InjectedFault(label="interrupted", calls="ioctl", error=errno.EINTR, status=254,
                          line=status_failed),
        ]
        for label, calls, error, status, line in cases:
            for arguments in (["2"], ["2", "/n"]):
                with self.subTest(fault=label, arguments=arguments):
                    fault = "inject=%s:error=%s" % (calls, errno.errorcode[error])
                    run, trace = traced_run(arguments, {"ttyS1": self.port.path},
                                            ["-P", PORT, "-e", fault])
                    self.assertEqual((run.status, run.stdout, run.stderr), (status, line, b""))
                    # The tool itself met the injected error, on the port (a
                    # pty alone fails TIOCMGET too, with ENOTTY).
                    injected = [call for call in system_calls.parse_trace(trace)
                                if "(INJECTED)" in call.result]
                    self.assertTrue(injected, "nothing injected")
                    self.assertIn(injected[0].name, calls.split(","))
                    self.assertIn(errno.errorcode[error], injected[0].result)
                    self.assertPortUntouched()

    def test_the_line_survives_interrupted_and_short_writes(self):
        # What a write may return, injected into the line's writes (each
        # injected one writes nothing): the rest of the line follows from
        # where the short write ended, across the pieces it is made of
        # (here "Kann Comport COM", "3", ": nicht ..."); EINTR is retried;
        # a write that wrote nothing ends it, and is not repeated.
        line = open_failed_line(b"COM3:")
        cases = [
            ShortWrite(injected="error=EINTR:when=1", lost=0, writes=2),
            ShortWrite(injected="retval=0:when=1", lost=len(line), writes=1),
            ShortWrite(injected="retval=10:when=1", lost=10, writes=2),
            ShortWrite(injected="retval=16:when=1", lost=16, writes=2),   # the first piece whole
            ShortWrite(injected="retval=17:when=1", lost=17, writes=2),   # and the name
            ShortWrite(injected="retval=20:when=1", lost=20, writes=2),   # into the last piece
            ShortWrite(injected="retval=5:when=1..3", lost=15, writes=4),
        ]
        for injected, lost, writes in cases:
            with self.subTest(writev=injected):
                run, trace = traced_run(["3"], {"ttyS1": self.port.path},
                                        ["-e", "inject=writev:" + injected])
                self.assertEqual((run.status, run.stdout), (255, line[lost:]))
                made = [call for call in system_calls.parse_trace(trace)
                        if call.name in system_calls.WRITE_CALLS]
                self.assertEqual(len(made), writes, made)
                self.assertPortUntouched()


class HostileInput(PinpeekTestCase):
    """Whatever the command line holds, the tool ends normally with the
    status its rules give, and writes nothing to standard error."""

    def check(self, arguments, devices, status, stdout):
        run = run_pinpeek(arguments, devices)
        self.assertEqual(run.status, status)
        self.assertEqual(run.stdout, stdout)
        self.assertEqual(run.stderr, b"")

    def test_empty_argument_is_passed_over(self):
        self.check([b""], {"ttyS0": self.port.path}, 254, STATUS_READ_FAILED_LINE)
        self.check([b"", b"2", b""], {"ttyS1": self.port.path}, 254, STATUS_READ_FAILED_LINE)

    def test_hundred_thousand_arguments(self):
        arguments = [b"x", b"/x", b"0", b"-", b"3x"] * 20000
        self.assertEqual(len(arguments), 100000)
        self.check(arguments, {"ttyS1": self.port.path}, 255, open_failed_line(b"COM3x:"))
        self.check(arguments[:-1] + [b"2"], {"ttyS1": self.port.path}, 254,
                   STATUS_READ_FAILED_LINE)

    def test_longest_argument_is_echoed_whole(self):
        # One argument may hold MAX_ARG_STRLEN (32 pages) less its
        # terminating NUL: 128 KiB on 4 KiB pages, more on larger ones.
        argument = b"7" * (32 * os.sysconf("SC_PAGE_SIZE") - 1)
        self.check([argument], {"ttyS1": self.port.path}, 255,
                   open_failed_line(b"COM" + argument + b":"))

    def test_every_byte_value(self):
        every_byte = bytes(range(1, 256))
        self.check([b"3" + every_byte], {"ttyS2": self.port.path}, 255,
                   open_failed_line(b"COM3" + every_byte + b":"))
        # Each byte as an argument of its own: the last digit, 9, picks the port.
        self.check([bytes([b]) for b in every_byte], {"ttyS8": self.port.path}, 254,
                   STATUS_READ_FAILED_LINE)
        switches = [b"/" + bytes([b]) for b in every_byte] + [b"-" + bytes([b]) for b in every_byte]
        self.check(switches, {"ttyS0": self.port.path}, 254, STATUS_READ_FAILED_LINE)


def main():
    global PINPEEK
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    PINPEEK = os.path.abspath(sys.argv.pop(1))
    if len(sys.argv) > 2 and sys.argv[1] == "--emulator":
        EMULATOR.append(sys.argv[2])
        del sys.argv[1:3]
        if shutil.which(EMULATOR[0]) is None:
            exit_missing("%s is not installed (qemu-user-static)" % EMULATOR[0])
    enter_sandbox()
    sys.exit(run_unittests(sys.argv))


if __name__ == "__main__":
    main()
