# SPDX-License-Identifier: MIT
"""Fixtures of the end-to-end tests beside the tool's run (tool_runs.py):
signal masks as /proc shows them, a full pipe whose writer blocks until the
test drains it, the process blocked in that write and a helper that
strace holds found in /proc, a run that strace holds stopped, /proc/self/status texts to bind over the
tool's own (caller_setup.py), whole or through a FIFO in two pieces, and a
pool that runs a table's rows side by side, each in a process of its own.
"""

import contextlib
import fcntl
import functools
import operator
import os
import pickle
import select
import signal
import re
import sys
import tempfile
import termios
import time
import traceback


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


def _children(pid):
    """The processes that `pid` (each of its threads) forked."""
    children = []
    try:
        for task in os.listdir("/proc/%d/task" % pid):
            with open("/proc/%d/task/%s/children" % (pid, task)) as f:
                children += [int(child) for child in f.read().split()]
    except OSError:
        pass
    return children


def blocked_writer(binary, ancestor, timeout=20):
    """Waits until a process running `binary` whose grandparent is
    `ancestor` (this process, with strace between them) sleeps in a pipe
    write, and returns its pid and its signal masks then (see
    signal_masks), or (None, None). It looks at those grandchildren alone,
    not at every process of the machine."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        for pid in [child for tracer in _children(ancestor) for child in _children(tracer)]:
            try:
                if os.readlink("/proc/%d/exe" % pid) != binary:
                    continue
                with open("/proc/%d/wchan" % pid) as f:
                    if "pipe_write" not in f.read():
                        continue
                with open("/proc/%d/status" % pid) as f:
                    return pid, signal_masks(f.read())
            except OSError:
                continue
        time.sleep(0.005)
    return None, None


def held_helper(binary, tracer, timeout=20):
    """The pid of the tool's helper while strace (`tracer`, a child of this
    process) holds it after it has had the pipe's end: a process running
    `binary` whose parent, the tool, runs it too, stopped by the tracer
    (state t) with its SIGALRM handler installed. None if the tracer ended
    first, or no such process came within `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        for tool in _children(tracer):
            for pid in _children(tool):
                try:
                    if os.readlink("/proc/%d/exe" % pid) != binary:
                        continue
                    with open("/proc/%d/status" % pid) as f:
                        status = f.read()
                except OSError:
                    continue
                held = any(line.split()[1:2] == ["t"] for line in status.splitlines()
                           if line.startswith("State:"))
                if held and signal_masks(status)["caught"] & signal_bits(signal.SIGALRM):
                    return pid
        if os.waitpid(tracer, os.WNOHANG) != (0, 0):
            return None
        time.sleep(0.005)
    return None


def stopped_run(binary, tracer, timeout=20):
    """The pid of a process running `binary` that `tracer` (a child of this
    process) started and holds stopped, or None if the tracer ended first
    or none came within `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        for pid in _children(tracer):
            try:
                if os.readlink("/proc/%d/exe" % pid) != binary:
                    continue
                with open("/proc/%d/stat" % pid) as f:
                    state = f.read().rsplit(")", 1)[1].split()[0]
            except OSError:
                continue
            if state in ("T", "t"):
                return pid
        if os.waitpid(tracer, os.WNOHANG) != (0, 0):
            return None
        time.sleep(0.005)
    return None


def status_text(seccomp="0", groups=0):
    """This process's own /proc/self/status, its Seccomp field set to
    `seccomp` and, with `groups`, its Groups line that of a caller in that
    many supplementary groups of 10-digit GIDs (LDAP's or AD's)."""
    with open("/proc/self/status") as f:
        text = f.read()
    text = re.sub(r"^Seccomp:\t\d+$", "Seccomp:\t" + seccomp, text, flags=re.M)
    if groups:
        line = "Groups:\t" + " ".join(str(4000000000 + number) for number in range(groups))
        text = re.sub(r"^Groups:.*$", line, text, flags=re.M)
    return text.encode()


@contextlib.contextmanager
def status_file(text, split_at=None):
    """The path of a file that holds `text`, to bind over /proc/self/status;
    with `split_at`, a FIFO whose writer (a process of its own) hands its
    reader the text's first `split_at` bytes, waits until they are read,
    then the rest: the read that takes the first piece cannot get more."""
    folder = tempfile.mkdtemp(prefix="pinpeek-status-")
    path = os.path.join(folder, "status")
    writer = None
    try:
        if split_at is None:
            with open(path, "wb") as f:
                f.write(text)
        else:
            os.mkfifo(path)
            writer = os.fork()
            if writer == 0:
                try:
                    with open(path, "wb", buffering=0) as f:  # waits for the reader
                        f.write(text[:split_at])
                        unread = bytearray(4)
                        while True:
                            fcntl.ioctl(f.fileno(), termios.FIONREAD, unread)
                            if int.from_bytes(unread, sys.byteorder) == 0:
                                break
                            time.sleep(0.001)
                        f.write(text[split_at:])
                finally:
                    os._exit(0)
        yield path
    finally:
        if writer:
            # A run that never opened the FIFO leaves its writer waiting.
            os.kill(writer, signal.SIGKILL)
            os.waitpid(writer, 0)
        os.unlink(path)
        os.rmdir(folder)


def run_concurrently(function, items, at_once=None):
    """Runs function(item) for each of `items`, each in a process of its
    own (forked, so no thread of this one is in its way), `at_once` of
    them at a time (all by default; a row that ends makes room for the
    next at once, whichever it is), and returns their results in order.
    A row that raised comes back as an AssertionError with its traceback."""
    sys.stdout.flush()
    sys.stderr.flush()
    items = list(items)
    at_once = at_once or len(items)
    results = [None] * len(items)
    running = {}  # reader -> (index, pid, what it has sent so far)
    def collect_one():
        ready, _, _ = select.select(list(running), [], [])
        for reader in ready:
            index, pid, data = running[reader]
            chunk = os.read(reader, 65536)
            if chunk:
                running[reader] = (index, pid, data + chunk)
                continue
            del running[reader]
            os.close(reader)
            os.waitpid(pid, 0)
            results[index] = (pickle.loads(data) if data
                              else ("error", "the row's process ended without a result"))
    for index, item in enumerate(items):
        while len(running) >= at_once:
            collect_one()
        reader, writer = os.pipe()
        pid = os.fork()
        if pid == 0:
            os.close(reader)
            for other in running:
                os.close(other)
            try:
                result = ("done", function(item))
            except BaseException:
                result = ("error", traceback.format_exc())
            with os.fdopen(writer, "wb") as f:
                pickle.dump(result, f)
            os._exit(0)
        os.close(writer)
        running[reader] = (index, pid, b"")
    while running:
        collect_one()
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
