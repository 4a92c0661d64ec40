# SPDX-License-Identifier: MIT
"""The sandbox the end-to-end tests, the lab's Wine prefix and the benchmark
run in, and the private /dev that keeps them off the machine's own serial
ports.

The sandbox is a process in fresh mount and PID namespaces (and, for an
ordinary user, a user namespace in which that user is root), whose /dev is a
tmpfs holding the few nodes programs need and pseudo-terminals of its own,
but no serial port. When the sandbox's first process ends, the kernel ends
every process left in it (a wineserver, say).

A single run of the Linux tool goes one step further: its /dev holds only
the nodes its test puts there (`make_private_dev(nodes)` in a mount
namespace of the run's own).
"""

import ctypes
import glob
import os
import signal
import sys
import traceback

CLONE_NEWNS = 0x00020000
CLONE_NEWUSER = 0x10000000
CLONE_NEWPID = 0x20000000
MS_BIND = 0x1000
MS_REC = 0x4000
MS_PRIVATE = 1 << 18
MS_NOSUID = 2
MS_NODEV = 4
MS_NOEXEC = 8
PR_SET_PDEATHSIG = 1

HOST_SERIAL_PATTERNS = ("/dev/ttyS*", "/dev/ttyUSB*", "/dev/ttyACM*", "/dev/ttyAMA*",
                        "/dev/rfcomm*")
# What programs (Wine, Python, strace, the benchmark's peers) need of /dev.
PROGRAM_NODES = ("null", "zero", "full", "random", "urandom", "tty")

libc = ctypes.CDLL(None, use_errno=True)
libc.mount.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p,
                       ctypes.c_ulong, ctypes.c_char_p]

_inside = False  # whether this process is a sandbox's (or descends from one)
_entered_as_root = False  # whether its user was root outside, so others exist in it


def check(result, what):
    """Raises OSError with errno when a libc call returned non-zero."""
    if result != 0:
        error = ctypes.get_errno()
        raise OSError(error, "%s: %s" % (what, os.strerror(error)))


def mount(source, target, fstype, flags, data=None):
    check(libc.mount(source and source.encode(), os.fsencode(target),
                     fstype and fstype.encode(), flags, data and data.encode()),
          "mount %s" % target)


def bind(source, target):
    """Bind-mounts `source` onto the existing `target`."""
    mount(source, target, None, MS_BIND)


def mount_tmpfs(target):
    """Covers `target` with an empty tmpfs."""
    mount("tmpfs", target, "tmpfs", 0)


def unshare_mounts():
    """A mount namespace of the caller's own, whose mounts reach no other
    namespace. Needs root, or the sandbox (root in its user namespace)."""
    check(libc.unshare(CLONE_NEWNS), "unshare")
    mount(None, "/", None, MS_REC | MS_PRIVATE)


def place_node(source, name):
    """Makes /dev/`name` the node at `source` (bind-mounted); a name with a
    folder (pinpeek/400) gets its folder."""
    target = os.path.join("/dev", name)
    os.makedirs(os.path.dirname(target), exist_ok=True)
    open(target, "w").close()
    bind(source, target)


def make_private_dev(nodes=None, for_programs=False, links=None):
    """Covers /dev, in the caller's mount namespace, with a tmpfs holding
    `nodes` (name in /dev -> path of the node to place there), `links`
    (name in /dev -> the symbolic link's target, as udev's SYMLINK makes
    one) and, with `for_programs`, what programs need: null, zero, full,
    random, urandom, tty, a devpts instance of its own (whose ptmx any user
    may open), shm, fd and the standard streams. Raises unless the result
    holds no host serial port and, without `for_programs`, nothing but
    `nodes` and `links`."""
    nodes = dict(nodes or {})
    links = dict(links or {})
    if for_programs:
        for name in PROGRAM_NODES:
            nodes.setdefault(name, os.path.join("/dev", name))
    # Each source is held open before /dev is covered (a pty slave lives in
    # /dev/pts), then bound from its descriptor.
    held = {name: os.open(source, os.O_PATH) for name, source in nodes.items()}
    try:
        mount("tmpfs", "/dev", "tmpfs", MS_NOSUID | MS_NOEXEC, "mode=0755")
        for name, fd in sorted(held.items()):
            place_node("/proc/self/fd/%d" % fd, name)
    finally:
        for fd in held.values():
            os.close(fd)
    for name, target in sorted(links.items()):
        link = os.path.join("/dev", name)
        os.makedirs(os.path.dirname(link), exist_ok=True)
        os.symlink(target, link)
    if for_programs:
        os.mkdir("/dev/pts")
        mount("devpts", "/dev/pts", "devpts", MS_NOSUID | MS_NOEXEC,
              "newinstance,ptmxmode=0666,mode=0620")
        os.symlink("pts/ptmx", "/dev/ptmx")
        os.mkdir("/dev/shm")
        mount("tmpfs", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV)
        os.symlink("/proc/self/fd", "/dev/fd")
        for number, name in enumerate(("stdin", "stdout", "stderr")):
            os.symlink("/proc/self/fd/%d" % number, os.path.join("/dev", name))
    else:
        present = sorted(os.listdir("/dev"))
        if present != sorted({name.split("/")[0] for name in list(nodes) + list(links)}):
            raise RuntimeError("private /dev holds %r" % present)
    left = [node for pattern in HOST_SERIAL_PATTERNS for node in glob.glob(pattern)
            if os.path.basename(node) not in nodes]
    if left:
        raise RuntimeError("serial ports still in sight: %r" % left)


def _write(path, text):
    with open(path, "w") as f:
        f.write(text)


def _exit_with(pid):
    """Waits for `pid` and ends this process with its exit status."""
    _, status = os.waitpid(pid, 0)
    code = os.waitstatus_to_exitcode(status)
    os._exit(code if code >= 0 else 128 - code)


def _die_with_parent():
    check(libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0), "PR_SET_PDEATHSIG")


def enter_sandbox():
    """Moves the rest of this program into a sandbox: the process forks, and
    only the sandbox's first process returns from here; the others wait and
    end with its exit status. Call it before any thread is started."""
    global _inside, _entered_as_root
    if _inside:
        return
    sys.stdout.flush()
    sys.stderr.flush()
    uid, gid = os.geteuid(), os.getegid()
    pid = os.fork()
    if pid:
        _exit_with(pid)
    try:
        _die_with_parent()
        flags = CLONE_NEWNS | CLONE_NEWPID
        if uid != 0:
            flags |= CLONE_NEWUSER
        check(libc.unshare(flags), "unshare")
        if uid != 0:
            _write("/proc/self/setgroups", "deny")
            _write("/proc/self/uid_map", "0 %d 1" % uid)
            _write("/proc/self/gid_map", "0 %d 1" % gid)
        pid = os.fork()  # the new PID namespace's first process
        if pid:
            _exit_with(pid)
        _die_with_parent()
        mount(None, "/", None, MS_REC | MS_PRIVATE)
        mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC)
        make_private_dev(for_programs=True)
    except BaseException:
        traceback.print_exc()
        sys.stderr.flush()
        os._exit(1)
    _inside = True
    _entered_as_root = uid == 0


def inside_sandbox():
    return _inside


def other_users_exist():
    """Whether a program in the sandbox can become another user (nobody):
    only in a sandbox entered as root. An ordinary user's sandbox maps that
    user alone (as root)."""
    return _entered_as_root


def run_sandboxed(function, *arguments):
    """Runs function(*arguments) in a sandbox of its own, from a program
    that stays outside (the lab), and returns its exit status: what the
    function returned if that is a number (else 0), 1 when it raised."""
    sys.stdout.flush()
    sys.stderr.flush()
    pid = os.fork()
    if pid == 0:
        status = 1
        try:
            enter_sandbox()
            result = function(*arguments)
            status = result if isinstance(result, int) else 0
        except SystemExit as end:
            status = end.code if isinstance(end.code, int) else 1
        except BaseException:
            traceback.print_exc()
        sys.stdout.flush()
        sys.stderr.flush()
        os._exit(status)
    _, status = os.waitpid(pid, 0)
    return os.waitstatus_to_exitcode(status)
