# SPDX-License-Identifier: MIT
"""The Linux tool run as the end-to-end tests run it (tests/linux_*.py):
each run in a mount namespace of its own whose /dev is a fresh tmpfs
holding only the nodes a test puts there, so no run can reach one of the
machine's own serial ports (here /dev/ttyS0 is the console). The "ports"
are pseudo-terminals owned by the test, bind-mounted at the device paths
the tool maps COM names to. What the kernel would do on a real port (a
modem-status read that succeeds, an error no pty gives) is injected with
strace, on the port only; under qemu-user strace traces qemu, which makes
the program's calls on the port as host calls of the same kind.

A test script's main() is tool_test_main(): it takes the binary (and
`--emulator QEMU`, `--caller PATH` of signal_caller, `--seccomp-launcher
PATH`) off the command line
into TOOL, enters the sandbox and runs the script's unittest classes.
"""

import os
import shutil
import struct
import subprocess
import sys
import tempfile
import termios
import typing
import unittest

from . import strace_trace, system_calls
from .command_line import take_argument
from .endings import cts_line
from .pty_port import PseudoTerminal
from .sandbox import (enter_sandbox, make_private_dev, mount_tmpfs, unshare_mounts)
from .skipping import exit_missing, require, run_unittests


class Tool:
    """What the script's command line named: the binary, the qemu-user
    that runs it where it is another architecture's, and the caller
    program (signal_caller.cc, built beside the tests) and the seccomp
    launcher (tests/seccomp_launcher.cc)."""
    binary = None
    emulator = []
    caller = None
    seccomp_launcher = None
    sanitized = False  # built with AddressSanitizer, whose runtime needs /proc and descriptors


TOOL = Tool()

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


def enter_private_dev(devices, close_fds, unprivileged, drivers, before_exec, links=None):
    """Runs in the child before exec: its own mounts, its own /dev holding
    `devices` and `links`, then `before_exec` (a function, or None). Any
    failure raises, and subprocess then never starts the tool."""
    unshare_mounts()
    if drivers:
        _fake_sysfs_drivers(drivers)
    make_private_dev(devices, links=links)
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
                before_exec=None, timeout=60, links=None):
    """Runs the tool with `arguments` inside a private /dev holding `devices`
    (device name -> path of the node to place there) and `links` (name ->
    a symbolic link's target, see make_private_dev). `wrapper`: a command
    the tool runs under (strace); `caller`: a command between the wrapper
    and the tool that execs it (see caller()). `unprivileged`: run as nobody
    (needs root). `drivers`: driver links to show in sysfs (see
    _fake_sysfs_drivers). `before_exec`: called in the child last. A run
    that has not ended after `timeout` seconds raises TimeoutExpired."""
    devices = devices or {}
    binary = TOOL.binary
    staging_dir = None
    try:
        if unprivileged:
            # The build tree may not be reachable for nobody.
            staging_dir = tempfile.mkdtemp(prefix="pinpeek-nobody-")
            os.chmod(staging_dir, 0o755)
            binary = os.path.join(staging_dir, "pinpeek")
            shutil.copy(TOOL.binary, binary)
            os.chmod(binary, 0o755)
        process = subprocess.run(
            list(wrapper) + list(caller) + TOOL.emulator + [binary] + list(arguments),
            stdin=subprocess.DEVNULL, stdout=stdout, stderr=subprocess.PIPE, env=env,
            preexec_fn=lambda: enter_private_dev(devices, close_fds, unprivileged, drivers,
                                                  before_exec, links),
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
                          wrapper=[strace] + strace_trace.STRACE_OPTIONS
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
    names = [strace_trace.requests(call) for call in strace_trace.parse_trace(trace)
             if call.name == "ioctl"]
    return [index for index, requests in enumerate(names, 1) if request in requests][0]


def ioctls_elsewhere(trace):
    return [call for call in strace_trace.parse_trace(trace)
            if call.name == "ioctl" and not strace_trace.on_port(call, PORT)]


class PinpeekTestCase(unittest.TestCase):
    def setUp(self):
        self.port = PseudoTerminal()
        self.addCleanup(self.port.close)

    def assertPortUntouched(self):
        self.assertEqual(self.port.bytes_sent_to_port(), b"")
        self.assertTrue(self.port.settings_unchanged())



def caller(ignored=(), blocked=(), pending=(), timer=None):
    """The command that hands the tool a caller's signal state at exec (see
    signal_caller.cc): the signals it ignores, blocks and sends itself once
    (pending), and ITIMER_REAL's value and interval in seconds (or None)."""
    require(TOOL.caller, "no caller program given (--caller)")
    command = [TOOL.caller]
    for option, numbers in (("-i", ignored), ("-b", blocked), ("-p", pending)):
        for number in numbers:
            command += [option, str(int(number))]
    if timer:
        command += ["-t", "%d,%d" % tuple(timer)]
    return command + ["--"]


# Modem lines as TIOCMGET reports them.
TIOCM_CAR, TIOCM_RNG, TIOCM_DSR, TIOCM_CTS = (termios.TIOCM_CAR, termios.TIOCM_RNG,
                                              termios.TIOCM_DSR, termios.TIOCM_CTS)


class PortKind(typing.NamedTuple):
    """A pty standing in for a port: where it sits, the COM number that
    reaches it, the driver its sysfs link names (None: not looked up), and
    the link in /dev, if any, through which the number reaches it."""
    label: str
    device: str
    argument: str
    driver: typing.Optional[str]
    helper: bool  # its driver sets a drain delay: a helper makes the last close
    link: typing.Optional[str] = None  # a name below /dev (pinpeek/400), linked as udev links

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


def linked_from(link, device):
    """The target udev gives the link /dev/`link` to /dev/`device`: a path
    relative to the link's folder (../ttyUSB0)."""
    return os.path.relpath(os.path.join("/dev", device), os.path.dirname(os.path.join("/dev", link)))


def port_run(kind, arguments, tamper=(), **options):
    """A traced run of the tool on a pty of its own at `kind`'s place;
    returns (run, trace, bytes the port got, whether its settings held)."""
    options.setdefault("timeout", 20)
    port = PseudoTerminal()
    try:
        drivers = {os.stat(port.path).st_rdev: kind.driver} if kind.driver else None
        devices = {kind.device: port.path}
        if kind.link:
            options["links"] = {kind.link: linked_from(kind.link, kind.device)}
        run, trace = traced_run(arguments, devices, tamper, drivers=drivers, **options)
        return run, trace, port.bytes_sent_to_port(), port.settings_unchanged()
    finally:
        port.close()


def port_ioctl_number(kind, arguments, request):
    """ioctl_number for a run on `kind`."""
    _, trace, _, _ = port_run(kind, arguments)
    names = [strace_trace.requests(call) for call in strace_trace.parse_trace(trace)
             if call.name == "ioctl"]
    return [index for index, requests in enumerate(names, 1) if request in requests][0]


def ioctls_off_port(trace, path):
    """The tool's ioctls (not its caller's) on another descriptor than the port's."""
    return [call for call in system_calls.tool_calls(trace, path)
            if call.name == "ioctl" and not strace_trace.on_port(call, path)]


def tool_test_main(usage):
    """A test script's main(): PATH_TO_PINPEEK [--emulator QEMU] [--caller
    PATH] [--seccomp-launcher PATH] [unittest options]."""
    TOOL.binary = os.path.abspath(take_argument(usage))
    with open(TOOL.binary, "rb") as f:
        TOOL.sanitized = b"AddressSanitizer" in f.read()
    while len(sys.argv) > 2 and sys.argv[1] in ("--emulator", "--caller", "--seccomp-launcher"):
        option, value = sys.argv[1], sys.argv[2]
        del sys.argv[1:3]
        if option == "--caller":
            TOOL.caller = os.path.abspath(value)
        elif option == "--seccomp-launcher":
            TOOL.seccomp_launcher = os.path.abspath(value)
        else:
            TOOL.emulator = [value]
            if shutil.which(value) is None:
                exit_missing("%s is not installed (qemu-user-static)" % value)
    enter_sandbox()
    sys.exit(run_unittests(sys.argv))
