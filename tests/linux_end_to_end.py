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
import os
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
    env = dict(os.environ, ASAN_OPTIONS="detect_leaks=0")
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


# A caller that hands the tool a SIGALRM state of its own, as a shell or a
# supervisor would, and execs it: python3 -c CALLER_SCRIPT STATE COMMAND...,
# STATE a comma-separated list of "ignored", "blocked", "pending" (one
# SIGALRM sent to itself once blocked) and "timer" (ITIMER_REAL armed for
# CALLER_TIMER_S). A pending signal and a timer survive exec but not fork,
# so the caller runs after strace's fork, as the tool's own process.
CALLER_TIMER_S = 1
CALLER_SCRIPT = """
import os, signal, sys
state, command = sys.argv[1].split(","), sys.argv[2:]
# Python ignores these two itself; a shell hands them over at their defaults.
signal.signal(signal.SIGPIPE, signal.SIG_DFL)
signal.signal(signal.SIGXFSZ, signal.SIG_DFL)
if "ignored" in state:
    signal.signal(signal.SIGALRM, signal.SIG_IGN)
if "blocked" in state:
    signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGALRM})
if "pending" in state:
    os.kill(os.getpid(), signal.SIGALRM)
if "timer" in state:
    signal.setitimer(signal.ITIMER_REAL, %d)
os.execvp(command[0], command)
""" % CALLER_TIMER_S


def caller(state):
    return [sys.executable, "-c", CALLER_SCRIPT, ",".join(state)]


class FullPipe:
    """A pipe filled up to its capacity: a write to it blocks until the
    test reads the filler."""

    def __init__(self, test):
        self.reader, self.writer = os.pipe()
        # Closing the reader also ends a writer left blocked by a failure.
        test.addCleanup(os.close, self.reader)
        test.addCleanup(self.close_writer)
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


SIGALRM_BIT = 1 << (signal.SIGALRM - 1)


def blocked_writer_alarm_state(binary, timeout=20):
    """Waits until a process running `binary` sleeps in a pipe write, and
    returns which of blocked, pending, ignored and caught SIGALRM is for it
    then, from /proc/PID/status."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                if os.readlink("/proc/%s/exe" % pid) != binary:
                    continue
                with open("/proc/%s/wchan" % pid) as f:
                    if "pipe_write" not in f.read():
                        continue
                with open("/proc/%s/status" % pid) as f:
                    fields = dict(line.split(":\t", 1) for line in f.read().splitlines()
                                  if ":\t" in line)
            except OSError:
                continue
            def has(*names):
                return any(int(fields[name], 16) & SIGALRM_BIT for name in names)
            return {"blocked": has("SigBlk"), "pending": has("SigPnd", "ShdPnd"),
                    "ignored": has("SigIgn"), "caught": has("SigCgt")}
        time.sleep(0.01)
    return None


# Modem lines as TIOCMGET reports them.
TIOCM_CAR, TIOCM_RNG, TIOCM_DSR, TIOCM_CTS = (termios.TIOCM_CAR, termios.TIOCM_RNG,
                                              termios.TIOCM_DSR, termios.TIOCM_CTS)

class PortClose(PinpeekTestCase):
    """After the status read, failed or not, the tool closes the port
    itself, with a short interval timer running (its signal ends a
    driver's drain delay early), when nothing waits in the port's output
    queue; when something does, or the queue cannot be read, it leaves the
    port to the process's end, so that no other writer's data is cut. What
    TIOCMGET and TIOCOUTQ give is injected: strace injects one way into a
    system call, so a run either gives both the same value or tampers with
    one of the two by its number; a pty fails TIOCMGET by itself."""

    def test_close_follows_the_status_read_and_the_output_queue(self):
        # (TIOCMGET gives, TIOCOUTQ gives, status, closed with the timer).
        # "pty": the call left alone (TIOCMGET fails, TIOCOUTQ reads 0);
        # a number: both calls read it; "fails": EIO; ("only", n): only
        # this call reads n, the other is the pty's.
        cases = [
            (0, 0, 0, True),
            (("only", TIOCM_CTS), "pty", 1, True),
            (TIOCM_CTS, TIOCM_CTS, 1, False),
            (TIOCM_DSR | TIOCM_CAR | TIOCM_RNG, TIOCM_DSR | TIOCM_CAR | TIOCM_RNG, 0, False),
            (~TIOCM_CTS, ~TIOCM_CTS, 0, False),
            ("pty", "pty", 254, True),
            ("pty", "fails", 254, False),
            ("pty", ("only", 5), 254, False),
        ]
        devices = {"ttyS1": self.port.path}
        for status_read, queue, status, timed_close in cases:
            # With standard output closed, the port is never on its
            # descriptor, and the line never reaches the port, whether
            # or not it is still open at the write.
            for arguments, stdout_closed in ((["2"], False), (["/n", "2"], False), (["2"], True)):
                with self.subTest(status_read=status_read, queue=queue, arguments=arguments,
                                  stdout_closed=stdout_closed):
                    if isinstance(status_read, int):
                        tamper = status_read_succeeds(status_read)
                    elif status_read != "pty":
                        tamper = status_read_succeeds(
                            status_read[1], ioctl_number(arguments, devices, "TIOCMGET"))
                    elif queue == "fails":
                        tamper = ["-e", "inject=ioctl:error=EIO:when=%d"
                                  % ioctl_number(arguments, devices, "TIOCOUTQ")]
                    elif queue != "pty":
                        tamper = status_read_succeeds(
                            queue[1], ioctl_number(arguments, devices, "TIOCOUTQ"))
                    else:
                        tamper = []
                    run, trace = traced_run(arguments, devices, tamper,
                                            close_fds=(1,) if stdout_closed else (),
                                            stdout=subprocess.DEVNULL if stdout_closed
                                            else subprocess.PIPE)
                    quiet = "/n" in arguments
                    if status == 254:
                        line = STATUS_READ_FAILED_LINE
                    else:
                        line = b"" if quiet else cts_line(b"COM2:", status)
                    self.assertEqual((run.status, run.stderr), (status, b""))
                    if not stdout_closed:
                        self.assertEqual(run.stdout, line)
                    self.assertEqual(ioctls_elsewhere(trace), [])
                    self.assertEqual(system_calls.port_rule_faults(trace, PORT, 1 if line else 0),
                                     [], "\n".join(trace))
                    if timed_close:
                        self.assertEqual(system_calls.timed_close_faults(trace, PORT), [],
                                         "\n".join(trace))
                    else:
                        self.assertEqual(system_calls.port_closes(trace, PORT), [])
                        self.assertEqual(system_calls.timers_armed(trace, PORT), [])
                    self.assertPortUntouched()

    def test_the_callers_alarm_state_is_given_back_before_the_write(self):
        # The close borrows SIGALRM's action, the mask and ITIMER_REAL; the
        # caller's come back before the write, so that its watchdog still
        # ends a run whose output blocks, and its blocked signal stays
        # pending. Standard output is a full pipe: `drained` rows read it
        # once the tool waits in its write (and look at the tool's signal
        # state then), the others never do.
        # (the caller's state (None: `timeout -s ALRM 1` starts the tool),
        # more strace options, the caller's state as the trace sees it
        # (None: the run ends before any write), drained, status, bytes
        # after the filler)
        line = cts_line(b"COM2:", False)
        timer_us = CALLER_TIMER_S * 1000000
        default, ignored = system_calls.AlarmState(), system_calls.AlarmState("SIG_IGN")
        blocked = system_calls.AlarmState(blocked=True)
        # The tool's second setitimer arms the close's own timer, after the
        # caller's was stopped: held there past the caller's time, the
        # caller's timer has run out by the time it comes back, and must
        # still fire, before the write.
        held_past_the_timer = ["-e", "inject=setitimer:delay_exit=%d:when=3"
                               % (timer_us + 500000)]
        cases = [
            ("blocked", ["blocked"], [], blocked, True, 0, line),
            ("blocked, one pending", ["blocked", "pending"], [], blocked, True, 0, line),
            ("ignored", ["ignored"], [], ignored, True, 0, line),
            ("a timer armed before exec", ["timer"], [],
             system_calls.AlarmState(timer_us=timer_us), False, -signal.SIGALRM, b""),
            ("a timer that runs out in the close", ["timer"], held_past_the_timer, None, False,
             -signal.SIGALRM, b""),
            ("a watchdog's SIGALRM in the write", None, [], default, False, 124, b""),
        ]
        binary = os.path.realpath(PINPEEK)
        for label, state, tamper, inherited, drained, status, output in cases:
            with self.subTest(caller=label):
                starter = ["timeout", "-s", "ALRM", "1"] if state is None else caller(state)
                pipe = FullPipe(self)
                seen = {}
                if drained:
                    def drain():
                        # qemu-user keeps the guest's signal state itself.
                        if not EMULATOR:
                            seen["state"] = blocked_writer_alarm_state(binary)
                        pipe.read_filler()
                    reader = threading.Thread(target=drain)
                    reader.start()
                run, trace = traced_run(["2"], {"ttyS1": self.port.path},
                                        status_read_succeeds(0) + tamper, caller=starter,
                                        stdout=pipe.writer, timeout=30)
                if drained:
                    reader.join()
                seen["bytes"] = pipe.bytes_after_filler()
                self.assertEqual((run.status, seen["bytes"]), (status, output), run.stderr)
                self.assertEqual(system_calls.timed_close_faults(trace, PORT), [],
                                 "\n".join(trace))
                # The timer qemu-user passes on; the action and mask it keeps.
                if inherited:
                    self.assertEqual(system_calls.borrowed_alarm_faults(
                        trace, PORT, inherited, timer_only=bool(EMULATOR)), [], "\n".join(trace))
                if drained and not EMULATOR:
                    self.assertEqual(seen["state"], {
                        "blocked": "blocked" in state, "pending": "pending" in state,
                        "ignored": "ignored" in state, "caught": False})
                self.assertPortUntouched()


class DriverWait(PinpeekTestCase):
    """A pl2303 adapter answers the first status read from what its last
    interrupt packet said, so the tool waits a few ms after the open, but
    only when a ttyUSB port's driver (its sysfs link, faked here in the
    run's own mount namespace) is pl2303; no other port looks it up."""

    def test_only_a_pl2303_port_waits(self):
        rdev = os.stat(self.port.path).st_rdev
        # (argument, device, driver behind it, looked up, waits)
        cases = [
            ("100", "ttyUSB0", "pl2303", True, True),
            ("105", "ttyUSB5", "pl2303", True, True),
            ("100", "ttyUSB0", "ftdi_sio", True, False),
            ("100", "ttyUSB0", "cp210x", True, False),
            ("2", "ttyS1", "pl2303", False, False),
            ("200", "ttyACM0", "pl2303", False, False),
            ("300", "ttyAMA0", "pl2303", False, False),
        ]
        for argument, device, driver, looked_up, waits in cases:
            with self.subTest(device=device, driver=driver):
                path = "/dev/" + device
                run, trace = traced_run([argument], {device: self.port.path},
                                        status_read_succeeds(0), drivers={rdev: driver})
                self.assertEqual((run.status, run.stdout),
                                 (0, cts_line(b"COM%s:" % argument.encode(), False)))
                self.assertEqual(system_calls.port_rule_faults(trace, path), [])
                self.assertEqual(bool(system_calls.sysfs_lookups(trace)), looked_up,
                                 "\n".join(trace))
                waited = system_calls.sleeps(trace, path)
                self.assertEqual(len(waited), 1 if waits else 0, "\n".join(trace))
                # After the open and the lock, before the one status read.
                self.assertEqual(system_calls.misplaced_sleeps(trace, path), [],
                                 "\n".join(trace))
                for call in waited:
                    # The 20 ms the manual page promises, asked of the
                    # kernel as such (not the time the sleep took).
                    asked = re.search(r"\{tv_sec=(\d+), tv_nsec=(\d+)\}", " ".join(call.arguments))
                    self.assertTrue(asked, call)
                    nanoseconds = int(asked.group(1)) * 10**9 + int(asked.group(2))
                    self.assertTrue(20 * 10**6 <= nanoseconds < 25 * 10**6, call)
                self.assertPortUntouched()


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
