#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""End-to-end tests of the Linux pinpeek binary.

Every run of the tool happens inside a private mount namespace whose /dev is
a fresh tmpfs holding only the nodes a test puts there, so no run can reach
one of the machine's own serial ports (here /dev/ttyS0 is the console). The
"ports" are pseudo-terminals owned by the test, bind-mounted at the device
paths the tool maps COM names to.

Usage: linux_end_to_end.py PATH_TO_PINPEEK [unittest options]
"""

import ctypes
import errno
import fcntl
import os
import platform
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import termios
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from probe_support import (CLONE_NEWNS, CLONE_NEWUSER, MS_BIND, MS_PRIVATE, MS_REC,  # noqa: E402
                           STATUS_READ_FAILED_LINE, PseudoTerminal, check, libc, mount,
                           exit_missing, open_failed_line, require, run_unittests)

PINPEEK = None  # set from the command line
EMULATOR = []   # qemu-user for a binary of another architecture (--emulator)

# Fault injection for the real (static) binary: a seccomp filter makes the
# port's open or its modem-status ioctl fail with a chosen errno. The open is
# told from every other by its flags; glibc calls openat, musl open and adds
# O_LARGEFILE, so both calls match and that flag is masked off.
SYS_OPEN = 2
SYS_IOCTL = 16
SYS_OPENAT = 257
TIOCMGET = 0x5415
O_LARGEFILE = 0o100000
PORT_OPEN_FLAGS = os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK
PORT_OPEN = ([(SYS_OPEN, 1), (SYS_OPENAT, 2)], ~O_LARGEFILE & 0xFFFFFFFF, PORT_OPEN_FLAGS)
MODEM_STATUS_READ = ([(SYS_IOCTL, 1)], 0xFFFFFFFF, TIOCMGET)
AUDIT_ARCH_X86_64 = 0xC000003E
NOBODY = 65534


def _install_fault(calls, mask, value, error):
    """`calls`: (system call number, argument index) pairs; the call fails
    with `error` when that argument, masked, equals `value`."""
    ld_abs, jeq, and_k, ret = 0x20, 0x15, 0x54, 0x06
    program = [(ld_abs, 0, 0, 4), (jeq, 0, 0, AUDIT_ARCH_X86_64)]  # jf patched below
    block = 5
    for index, (number, argument_index) in enumerate(calls):
        after = (len(calls) - index - 1) * block  # instructions of the later blocks
        program += [
            (ld_abs, 0, 0, 0),                               # system call number
            (jeq, 0, 3, number),
            (ld_abs, 0, 0, 16 + 8 * argument_index),         # argument, low word
            (and_k, 0, 0, mask),
            (jeq, after + 1, 0, value),                      # to RET_ERRNO
        ]
    program += [(ret, 0, 0, 0x7FFF0000),                     # SECCOMP_RET_ALLOW
                (ret, 0, 0, 0x00050000 | error)]             # SECCOMP_RET_ERRNO
    program[1] = (jeq, 0, len(calls) * block, AUDIT_ARCH_X86_64)
    filters = ctypes.create_string_buffer(b"".join(struct.pack("HBBI", *op) for op in program))
    fprog = struct.pack("HxxxxxxP", len(program), ctypes.addressof(filters))
    check(libc.prctl(38, 1, 0, 0, 0), "PR_SET_NO_NEW_PRIVS")
    check(libc.prctl(22, 2, ctypes.c_char_p(fprog), 0, 0), "PR_SET_SECCOMP")


def _enter_private_dev(devices, staging_dir, close_fds, fault=None, unprivileged=False):
    """Runs in the child before exec: isolates /dev, then places `devices`.

    Any failure raises, and subprocess then never starts the tool.
    """
    uid, gid = os.geteuid(), os.getegid()
    if uid == 0:
        check(libc.unshare(CLONE_NEWNS), "unshare")
    else:
        check(libc.unshare(CLONE_NEWUSER | CLONE_NEWNS), "unshare")
        with open("/proc/self/setgroups", "w") as f:
            f.write("deny")
        with open("/proc/self/uid_map", "w") as f:
            f.write("0 %d 1" % uid)
        with open("/proc/self/gid_map", "w") as f:
            f.write("0 %d 1" % gid)
    mount(None, "/", None, MS_REC | MS_PRIVATE)
    # Pin each source before /dev is covered: the pty slaves live in /dev/pts.
    staged = {}
    for index, (name, source) in enumerate(sorted(devices.items())):
        stage = os.path.join(staging_dir, "stage%d" % index)
        mount(source, stage, None, MS_BIND)
        staged[name] = stage
    mount("tmpfs", "/dev", "tmpfs", 0)
    for name, stage in staged.items():
        target = os.path.join("/dev", name)
        open(target, "w").close()
        mount(stage, target, None, MS_BIND)
    present = sorted(os.listdir("/dev"))
    if present != sorted(devices):
        raise RuntimeError("private /dev holds %r" % present)
    if unprivileged:
        os.setgroups([])
        os.setgid(NOBODY)
        os.setuid(NOBODY)
    for fd in close_fds:
        os.close(fd)
    if fault:
        _install_fault(*fault)


class Run:
    def __init__(self, status, stdout, stderr):
        self.status, self.stdout, self.stderr = status, stdout, stderr


def run_pinpeek(arguments, devices=None, stdout=subprocess.PIPE, close_fds=(),
                wrapper=(), env=None, fault=None, unprivileged=False, emulator_options=()):
    """Runs the tool with `arguments` inside a private /dev holding `devices`
    (device name -> path of the node to place there). `fault`: (system call,
    argument index, argument value, errno) to inject. `unprivileged`: run as
    nobody (needs root)."""
    devices = devices or {}
    staging_dir = tempfile.mkdtemp(prefix="pinpeek-dev-")
    binary = PINPEEK
    try:
        for index in range(len(devices)):
            open(os.path.join(staging_dir, "stage%d" % index), "w").close()
        if unprivileged:
            # The build tree may not be reachable for nobody.
            os.chmod(staging_dir, 0o755)
            binary = os.path.join(staging_dir, "pinpeek")
            shutil.copy(PINPEEK, binary)
            os.chmod(binary, 0o755)
        process = subprocess.run(
            list(wrapper) + EMULATOR + list(emulator_options) + [binary] + list(arguments),
            stdin=subprocess.DEVNULL, stdout=stdout, stderr=subprocess.PIPE, env=env,
            preexec_fn=lambda: _enter_private_dev(devices, staging_dir, close_fds,
                                                  fault, unprivileged),
            timeout=60)
    finally:
        shutil.rmtree(staging_dir)
    return Run(process.returncode, process.stdout, process.stderr)



# What a dynamically linked build's loader and runtime read on their own.
# (An empty path is a call on an open descriptor, AT_EMPTY_PATH.)
RUNTIME_PATHS = re.compile(r'^\w+\((AT_FDCWD, ?|\d+, ?)?"(/etc/ld\.so|/lib|/usr/lib|/proc/|/sys/|")')
# The calls that name a file or touch a descriptor's device.
FILE_CALLS = {"open", "openat", "openat2", "creat", "stat", "lstat", "fstatat64", "newfstatat",
              "statx", "access", "faccessat", "faccessat2", "readlink", "readlinkat", "mknod",
              "mknodat", "mkdir", "mkdirat", "unlink", "unlinkat", "rename", "renameat",
              "truncate", "chdir", "ioctl", "flock", "write"}


def traced_run(arguments, devices=None):
    """Runs the tool with its system calls traced; returns the run and the
    calls, one line each as `name(arguments) = result`. Natively that is
    strace; under qemu-user it is qemu's own -strace, which shows the calls
    of the program it runs rather than its own."""
    env = dict(os.environ, ASAN_OPTIONS="detect_leaks=0")
    if EMULATOR:
        run = run_pinpeek(arguments, devices, env=env, emulator_options=["-strace"])
        lines = run.stderr.decode(errors="replace").splitlines()
        run.stderr = b""
        # "1234 openat(AT_FDCWD,"/dev/ttyS1",...) = 3"
        calls = [re.sub(r"^\d+ ", "", line) for line in lines if re.match(r"^\d+ \w+\(", line)]
        return run, calls
    strace = shutil.which("strace")
    require(strace, "strace is not installed")
    with tempfile.NamedTemporaryFile(prefix="pinpeek-strace-") as log:
        run = run_pinpeek(arguments, devices, env=env, wrapper=[strace, "-qq", "-o", log.name])
        return run, log.read().decode(errors="replace").splitlines()


def call_name(call):
    match = re.match(r"(\w+)\(", call)
    return match.group(1) if match else None






class PinpeekTestCase(unittest.TestCase):
    def setUp(self):
        self.port = PseudoTerminal()
        self.addCleanup(self.port.close)

    def assertPortUntouched(self):
        self.assertEqual(self.port.bytes_sent_to_port(), b"")
        self.assertTrue(self.port.settings_unchanged())


class NameMapping(PinpeekTestCase):
    def test_mapped_names_reach_their_device(self):
        # A pty has no modem lines, so reaching it shows as the status failure.
        cases = [
            ([], "ttyS0", b"COM1:"),
            (["2"], "ttyS1", b"COM2:"),
            (["99"], "ttyS98", b"COM99:"),
            (["100"], "ttyUSB0", b"COM100:"),
            (["199"], "ttyUSB99", b"COM199:"),
            (["200"], "ttyACM0", b"COM200:"),
            (["299"], "ttyACM99", b"COM299:"),
            (["300"], "ttyAMA0", b"COM300:"),
            (["399"], "ttyAMA99", b"COM399:"),
        ]
        for arguments, device, _ in cases:
            with self.subTest(arguments=arguments):
                run = run_pinpeek(arguments, {device: self.port.path})
                self.assertEqual(run.status, 254)
                self.assertEqual(run.stdout, STATUS_READ_FAILED_LINE)
                self.assertEqual(run.stderr, b"")
                self.assertPortUntouched()

    def test_unmapped_or_missing_names_fail_to_open(self):
        # The pty sits at /dev/ttyS1 (COM2); none of these names reach it.
        cases = [
            (["3"], b"COM3:"),
            (["3", "/n"], b"COM3:"),
            (["-N", "101"], b"COM101:"),
            (["400"], b"COM400:"),
            (["2x"], b"COM2x:"),
            (["2 "], b"COM2 :"),
            (["4 a"], b"COM4 a:"),
            (["1/../ttyS1"], b"COM1/../ttyS1:"),
            (["0", "3"], b"COM3:"),
        ]
        for arguments, port_name in cases:
            with self.subTest(arguments=arguments):
                run = run_pinpeek(arguments, {"ttyS1": self.port.path})
                self.assertEqual(run.status, 255)
                self.assertEqual(run.stdout, open_failed_line(port_name))
                self.assertEqual(run.stderr, b"")
                self.assertPortUntouched()

    def test_quiet_switch_keeps_the_status_failure_line(self):
        for arguments in (["/n", "2"], ["2", "-n"]):
            with self.subTest(arguments=arguments):
                run = run_pinpeek(arguments, {"ttyS1": self.port.path})
                self.assertEqual(run.status, 254)
                self.assertEqual(run.stdout, STATUS_READ_FAILED_LINE)

class SystemCalls(PinpeekTestCase):
    """What the tool asks of the kernel, seen through strace (or, under
    qemu-user, through qemu's -strace)."""

    def test_names_outside_the_table_touch_no_file(self):
        for name in ("3x", "4 a", "400", "1/../../etc/passwd"):
            with self.subTest(name=name):
                run, calls = traced_run([name])
                self.assertEqual(run.status, 255)
                calls = [call for call in calls if call_name(call) in FILE_CALLS]
                touched = [call for call in calls
                           if not re.match(r'write\(1, ?|readlink\("/proc/self/exe"', call)
                           and not RUNTIME_PATHS.search(call)]
                self.assertEqual(touched, [])
                writes = [call for call in calls if call.startswith("write(")]
                self.assertEqual(len(writes), 1, calls)
                self.assertRegex(writes[0], r'write\(1, ?"?Kann Comport|write\(1,0x')

    def test_a_run_makes_only_its_own_calls(self):
        # From the port's open to the end: open, lock, one TIOCMGET, SIGPIPE
        # ignored, one write; whatever the C library and the architecture.
        run, calls = traced_run(["2"], {"ttyS1": self.port.path})
        self.assertEqual((run.status, run.stdout), (254, STATUS_READ_FAILED_LINE))
        opens = [index for index, call in enumerate(calls) if '"/dev/ttyS1"' in call]
        self.assertEqual(len(opens), 1, calls)
        names = [call_name(call) for call in calls[opens[0]:] if call_name(call)]
        self.assertIn(names[0], ("open", "openat"))
        self.assertEqual(names[1:], ["flock", "ioctl", "rt_sigaction", "write", "exit_group"],
                         calls[opens[0]:])
        # The lock and the modem-status read reach the port as asked, and
        # TIOCMGET fails on a pty with ENOTTY (25).
        self.assertRegex(calls[opens[0] + 1], r"flock\(\d+, ?(LOCK_EX\|LOCK_NB|6)[,)].* = 0$")
        self.assertRegex(calls[opens[0] + 2], r"ioctl\(\d+, ?(TIOCMGET|0x5415|21525)")
        self.assertRegex(calls[opens[0] + 2], r"= -1 (ENOTTY|errno=25)")


class Sharing(PinpeekTestCase):
    def test_port_locked_by_another_program_fails_to_open(self):
        holder = os.open(self.port.path, os.O_RDWR | os.O_NOCTTY)
        self.addCleanup(os.close, holder)
        fcntl.flock(holder, fcntl.LOCK_EX | fcntl.LOCK_NB)
        for arguments in (["2"], ["2", "/n"]):
            with self.subTest(arguments=arguments):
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


class StandardOutputFaults(PinpeekTestCase):
    """The exit status holds whatever state standard output is in, and the
    line meant for it never reaches the port."""

    def outputs(self):
        full = open("/dev/full", "wb")
        self.addCleanup(full.close)
        reader, writer = os.pipe()
        os.close(reader)  # a reader that has gone away: EPIPE, SIGPIPE
        self.addCleanup(os.close, writer)
        return [("full", full.fileno(), ()), ("broken pipe", writer, ()),
                ("closed", subprocess.DEVNULL, (1,)),
                ("all three closed", subprocess.DEVNULL, (0, 1, 2))]

    def test_exit_status_survives_the_output(self):
        for arguments, status in ((["2"], 254), (["3"], 255), (["3", "/n"], 255)):
            for label, stdout, close_fds in self.outputs():
                with self.subTest(arguments=arguments, output=label):
                    run = run_pinpeek(arguments, {"ttyS1": self.port.path},
                                      stdout=stdout, close_fds=close_fds)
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
        require(os.geteuid() == 0, "running the tool as nobody needs root")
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



class InjectedFaults(PinpeekTestCase):
    """Errors no pseudo-terminal gives, injected into the real binary.

    Under qemu-user the filter sits on qemu, an x86_64 process, and hits the
    host call that qemu makes for the program's open or TIOCMGET (with the
    same flags and request); qemu hands the errno back to the program, so
    each case still means what it says."""

    def test_injected_faults(self):
        require(platform.machine() == "x86_64", "the fault filter is written for x86_64")
        cases = [
            ("no device behind the node", PORT_OPEN + (errno.ENXIO,),
             255, open_failed_line(b"COM2:")),
            ("driver gone", PORT_OPEN + (errno.ENODEV,), 255, open_failed_line(b"COM2:")),
            ("adapter unplugged", MODEM_STATUS_READ + (errno.EIO,),
             254, STATUS_READ_FAILED_LINE),
            ("modem-status ioctl unsupported", MODEM_STATUS_READ + (errno.EINVAL,),
             254, STATUS_READ_FAILED_LINE),
            ("interrupted", MODEM_STATUS_READ + (errno.EINTR,),
             254, STATUS_READ_FAILED_LINE),
        ]
        strace = shutil.which("strace")
        require(strace, "strace is not installed")
        for label, fault, status, line in cases:
            for arguments in (["2"], ["2", "/n"]):
                with self.subTest(fault=label, arguments=arguments):
                    log = tempfile.NamedTemporaryFile(prefix="pinpeek-strace-")
                    self.addCleanup(log.close)
                    run = run_pinpeek(arguments, {"ttyS1": self.port.path}, fault=fault,
                                      env=dict(os.environ, ASAN_OPTIONS="detect_leaks=0"),
                                      wrapper=[strace, "-qq", "-o", log.name,
                                               "-e", "trace=open,openat,ioctl"])
                    self.assertEqual((run.status, run.stdout, run.stderr), (status, line, b""))
                    # The tool itself met the injected error (a pty alone fails
                    # TIOCMGET too, with ENOTTY).
                    trace = log.read().decode(errors="replace")
                    self.assertRegex(trace, r"= -1 %s " % errno.errorcode[fault[3]])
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
        # One argument may hold 128 KiB less its terminating NUL.
        argument = b"7" * (128 * 1024 - 1)
        self.check([argument], {"ttyS1": self.port.path}, 255,
                   open_failed_line(b"COM" + argument + b":"))

    def test_every_byte_value(self):
        every_byte = bytes(range(1, 256))
        self.check([b"3" + every_byte], {"ttyS2": self.port.path}, 255,
                   open_failed_line(b"COM3" + every_byte + b":"))
        # Each byte as an argument of its own: the last digit, 9, picks the port.
        self.check([bytes([b]) for b in every_byte], {"ttyS8": self.port.path}, 254,
                   STATUS_READ_FAILED_LINE)
        self.check([b"/" + bytes([b]) for b in every_byte] + [b"-" + bytes([b]) for b in every_byte],
                   {"ttyS0": self.port.path}, 254, STATUS_READ_FAILED_LINE)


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
    sys.exit(run_unittests(sys.argv))


if __name__ == "__main__":
    main()
