#!/usr/bin/python3
"""End-to-end tests of the Linux pinpeek binary.

Every run of the tool happens inside a private mount namespace whose /dev is
a fresh tmpfs holding only the nodes a test puts there, so no run can reach
one of the machine's own serial ports (here /dev/ttyS0 is the console). The
"ports" are pseudo-terminals owned by the test, bind-mounted at the device
paths the tool maps COM names to.

Usage: linux_end_to_end.py PATH_TO_PINPEEK [unittest options]
"""

import ctypes
import fcntl
import os
import shutil
import subprocess
import sys
import tempfile
import termios
import unittest

PINPEEK = None  # set from the command line

CLONE_NEWNS = 0x00020000
CLONE_NEWUSER = 0x10000000
MS_BIND = 0x1000
MS_REC = 0x4000
MS_PRIVATE = 1 << 18

libc = ctypes.CDLL(None, use_errno=True)
libc.mount.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p,
                       ctypes.c_ulong, ctypes.c_char_p]


def _check(result, what):
    if result != 0:
        error = ctypes.get_errno()
        raise OSError(error, "%s: %s" % (what, os.strerror(error)))


def _mount(source, target, fstype, flags):
    _check(libc.mount(source and source.encode(), target.encode(),
                      fstype and fstype.encode(), flags, None),
           "mount %s" % target)


def _enter_private_dev(devices, staging_dir, close_fds):
    """Runs in the child before exec: isolates /dev, then places `devices`.

    Any failure raises, and subprocess then never starts the tool.
    """
    uid, gid = os.geteuid(), os.getegid()
    if uid == 0:
        _check(libc.unshare(CLONE_NEWNS), "unshare")
    else:
        _check(libc.unshare(CLONE_NEWUSER | CLONE_NEWNS), "unshare")
        with open("/proc/self/setgroups", "w") as f:
            f.write("deny")
        with open("/proc/self/uid_map", "w") as f:
            f.write("0 %d 1" % uid)
        with open("/proc/self/gid_map", "w") as f:
            f.write("0 %d 1" % gid)
    _mount(None, "/", None, MS_REC | MS_PRIVATE)
    # Pin each source before /dev is covered: the pty slaves live in /dev/pts.
    staged = {}
    for index, (name, source) in enumerate(sorted(devices.items())):
        stage = os.path.join(staging_dir, "stage%d" % index)
        _mount(source, stage, None, MS_BIND)
        staged[name] = stage
    _mount("tmpfs", "/dev", "tmpfs", 0)
    for name, stage in staged.items():
        target = os.path.join("/dev", name)
        open(target, "w").close()
        _mount(stage, target, None, MS_BIND)
    present = sorted(os.listdir("/dev"))
    if present != sorted(devices):
        raise RuntimeError("private /dev holds %r" % present)
    for fd in close_fds:
        os.close(fd)


class Run:
    def __init__(self, status, stdout, stderr):
        self.status, self.stdout, self.stderr = status, stdout, stderr


def run_pinpeek(arguments, devices=None, stdout=subprocess.PIPE, close_fds=(),
                wrapper=()):
    """Runs the tool with `arguments` inside a private /dev holding `devices`
    (device name -> path of the node to place there)."""
    devices = devices or {}
    staging_dir = tempfile.mkdtemp(prefix="pinpeek-dev-")
    try:
        for index in range(len(devices)):
            open(os.path.join(staging_dir, "stage%d" % index), "w").close()
        process = subprocess.run(
            list(wrapper) + [PINPEEK] + list(arguments),
            stdin=subprocess.DEVNULL, stdout=stdout, stderr=subprocess.PIPE,
            preexec_fn=lambda: _enter_private_dev(devices, staging_dir, close_fds),
            timeout=20)
    finally:
        shutil.rmtree(staging_dir)
    return Run(process.returncode, process.stdout, process.stderr)


def open_failed_line(port_name):
    return b"Kann Comport " + port_name + b" nicht \xf6ffnen\r\n"


STATUS_READ_FAILED_LINE = b"Fehler beim Modemstatus\r\n"


class PseudoTerminal:
    """A pty of the test's own, standing in for a serial port."""

    def __init__(self):
        self.master, self.slave = os.openpty()
        self.path = os.ttyname(self.slave)
        os.set_blocking(self.master, False)
        self.settings = termios.tcgetattr(self.slave)

    def bytes_sent_to_port(self):
        """What anything wrote into the port (the slave side)."""
        try:
            return os.read(self.master, 65536)
        except BlockingIOError:
            return b""

    def close(self):
        os.close(self.master)
        os.close(self.slave)


class PinpeekTestCase(unittest.TestCase):
    def setUp(self):
        self.port = PseudoTerminal()
        self.addCleanup(self.port.close)

    def assertPortUntouched(self):
        self.assertEqual(self.port.bytes_sent_to_port(), b"")
        self.assertEqual(termios.tcgetattr(self.port.slave), self.port.settings)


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
            (["300"], b"COM300:"),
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

    @unittest.skipUnless(shutil.which("strace") or os.environ.get("CI") == "true",
                         "strace is not installed")
    def test_names_outside_the_table_touch_no_file(self):
        strace = shutil.which("strace")
        self.assertIsNotNone(strace, "strace is required in CI")
        for name in ("3x", "4 a", "300", "1/../../etc/passwd"):
            with self.subTest(name=name):
                log = tempfile.NamedTemporaryFile(prefix="pinpeek-strace-")
                self.addCleanup(log.close)
                run = run_pinpeek([name], wrapper=[strace, "-qq", "-o", log.name,
                                                   "-e", "trace=%file,%desc"])
                self.assertEqual(run.status, 255)
                calls = [line for line in log.read().decode(errors="replace").splitlines()
                         if not line.startswith(("execve(", "readlink(\"/proc/self/exe\""))]
                # The only descriptor call left is the one write of the message line.
                self.assertEqual(len(calls), 1, calls)
                self.assertIn("write(1, \"Kann Comport", calls[0])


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


def main():
    global PINPEEK
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    PINPEEK = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)


if __name__ == "__main__":
    main()
