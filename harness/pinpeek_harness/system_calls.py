# SPDX-License-Identifier: MIT
"""The rules the tool keeps on the port's descriptor, on its close and on
its caller's signal state, checked on what a run asked of the kernel
(a strace trace). Under qemu-user strace traces qemu, which makes the
program's calls on the port as host calls of the same kind on the same
descriptor, so the rules hold there as well.

The trace is read by strace_trace.py; on two processes, a rule compares one
call's entry with another's exit, never the order of the printed lines.
"""

import re

from .strace_trace import (OPEN_CALLS, WRITE_CALLS, on_port, opens_of, parse_trace, quoted_paths,
                           requests, result_path)

# What the tool may do with the port's descriptor besides the ioctls below.
ALLOWED_ON_PORT = {"flock", "fcntl", "fcntl64", "fstat", "fstat64", "newfstatat", "fstatat64",
                   "statx", "close", "dup", "dup2", "dup3"}
# Requests that only read.
READ_ONLY_REQUESTS = {"TIOCMGET", "TIOCOUTQ", "TCGETS", "TCGETS2", "TCGETA"}
# Requests that change a setting or a line, or shut other programs out; named
# in a fault, and never allowed.
CHANGING_REQUEST = re.compile(r"^(TCSETS\w*|TCSETA\w*|TIOCMSET|TIOCMBIS|TIOCMBIC|TIOCEXCL)$")
SLEEP_CALLS = {"nanosleep", "clock_nanosleep", "clock_nanosleep_time64"}
# The longest interval of the helper's timer: a tick ends a driver's drain
# delay (100 ms at the least), and the close then takes up to an interval
# more than a run alone, so the interval is kept to a few ms.
SHORT_TIMER_US = 10000


def port_rule_faults(lines, port, report_writes=1):
    """What a traced run did against the rules for the port at `port`
    (its path): exactly one open of it, with O_RDWR, O_NOCTTY and
    O_NONBLOCK; on the descriptor it returned and
    its dups only the lock, read-only ioctls (exactly one TIOCMGET), fcntl,
    fstat and close, never a read or a write, a setting or a line changed,
    nor TIOCEXCL; and the report line (`report_writes` of them) goes to
    standard output in one write each. Returns the faults, [] for none."""
    calls = parse_trace(lines)
    faults = []
    opens = opens_of(calls, port)
    if len(opens) != 1:
        faults.append("%d opens of %s: %r" % (len(opens), port, opens))
    for call in opens:
        # Read and write (what an unshared open asks), never our controlling
        # terminal, no wait for carrier.
        flags = set(" ".join(call.arguments).replace("|", " ").replace(",", " ").split())
        for flag in ("O_RDWR", "O_NOCTTY", "O_NONBLOCK"):
            if flag not in flags:
                faults.append("the open lacks %s: %r" % (flag, call))
    status_reads = 0
    for call in calls:
        if call in opens or not on_port(call, port):
            continue
        if call.name == "ioctl":
            names = requests(call)
            if any(CHANGING_REQUEST.match(name) for name in names):
                faults.append("changes the port: %r" % call)
            elif not READ_ONLY_REQUESTS.intersection(names):
                faults.append("an ioctl that is not known to only read: %r" % call)
            status_reads += "TIOCMGET" in names
        elif call.name not in ALLOWED_ON_PORT:
            faults.append("%s on the port: %r" % (call.name, call))
    if opens and status_reads != 1 and not opens[0].result.startswith("-1"):
        faults.append("%d TIOCMGET on the port, not 1" % status_reads)
    reports = [call for call in calls if call.name in WRITE_CALLS and call.arguments
               and re.match(r"^1(<|$)", call.arguments[0])]
    if len(reports) != report_writes:
        faults.append("%d writes to standard output, not %d: %r"
                      % (len(reports), report_writes, reports))
    return faults


def _after_open(calls, port):
    """The calls the port's opener made from the open on."""
    opens = opens_of(calls, port)
    if not opens:
        return []
    index = calls.index(opens[0])
    return [call for call in calls[index:] if call.pid == opens[0].pid]


def _timer_us(call, field):
    """it_value or it_interval of a setitimer call, in microseconds."""
    match = re.search(r"%s=\{tv_sec=(\d+), tv_usec=(\d+)\}" % field, call.arguments[1])
    return int(match.group(1)) * 1000000 + int(match.group(2)) if match else None


def _descriptor_number(token):
    match = re.match(r"^(-?\d+)<", token)
    return int(match.group(1)) if match else None


FORK_CALLS = {"fork", "vfork", "clone", "clone2", "clone3"}
WAIT_CALLS = {"wait4", "waitid", "waitpid"}
PIPE_CALLS = {"pipe", "pipe2"}


def _new_process(call):
    """The process a fork-like call made, or None (a failed call, or a new
    thread that shares the caller's descriptors)."""
    if call.name not in FORK_CALLS or not re.match(r"^\d+", call.result):
        return None
    if "CLONE_FILES" in " ".join(call.arguments) or "CLONE_THREAD" in " ".join(call.arguments):
        return None
    return call.result.split()[0]


def _last_closes(calls, port):
    """The indexes in `calls` of the closes that leave no descriptor of the
    port open in any process (not those of a descriptor the port was moved
    off, nor one process's close while a process it forked holds a copy).
    Linux releases the descriptor even where close() fails with EINTR or
    EIO."""
    held, parents, found = {}, {}, []
    for call in calls:
        child = _new_process(call)
        if child:
            parents[child] = call.pid
    def descriptors(pid):
        if pid not in held:
            # A forked process starts with its parent's descriptors (its
            # first calls may come before the fork's own line).
            held[pid] = set(held.get(parents.get(pid), ()))
        return held[pid]
    for index, call in enumerate(calls):
        child = _new_process(call)
        if child and child not in held:
            held[child] = set(descriptors(call.pid))
        if result_path(call) == port and (call.name in OPEN_CALLS or on_port(call, port)):
            descriptors(call.pid).add(_descriptor_number(call.result))
        elif call.name == "close" and on_port(call, port) and "EBADF" not in call.result:
            descriptors(call.pid).discard(_descriptor_number(call.arguments[0]))
            if not any(held.values()):
                found.append(index)
    return found


def port_closes(lines, port):
    """The closes that leave no descriptor of the port open."""
    calls = parse_trace(lines)
    return [calls[index] for index in _last_closes(calls, port)]


def sleeps(lines, port):
    """The sleeps of the port's opener from the open on (under qemu-user,
    qemu's own threads sleep too; those are another thread's)."""
    return [call for call in _after_open(parse_trace(lines), port) if call.name in SLEEP_CALLS]


def misplaced_sleeps(lines, port):
    """The sleeps of the port's opener that do not lie between the port's
    lock and its TIOCMGET (the only place a wait for the driver's first
    status belongs): at the open, before the lock, after the read, or in
    a run that never locked or read the port. (A sleep before the open is
    missing from sleeps() instead.)"""
    calls = _after_open(parse_trace(lines), port)
    locks = [index for index, call in enumerate(calls)
             if call.name == "flock" and on_port(call, port)]
    reads = [index for index, call in enumerate(calls)
             if call.name == "ioctl" and on_port(call, port) and "TIOCMGET" in requests(call)]
    return [call for index, call in enumerate(calls) if call.name in SLEEP_CALLS
            and not (locks and reads and locks[0] < index < reads[0])]


def sysfs_lookups(lines):
    """Calls that name a path in sysfs (under qemu-user also qemu's look-up
    of a device's entry below its prefix)."""
    return [call for call in parse_trace(lines) if any(
        path.startswith("/sys/") or "/sys/dev/char/" in path for path in quoted_paths(call))]


def _signals(text):
    """The signal names in strace's signal set `text` ("[ALRM]", "[]",
    "~[RTMIN RT_1]"), and whether the set is their complement."""
    return set(text.lstrip("~").strip("[]").split()), text.startswith("~")


def _in_signal_set(text, name):
    """Whether strace's signal set `text` holds the signal `name` (without SIG)."""
    names, complement = _signals(text)
    return (name in names) != complement


def _tools_own_calls(calls, port):
    """The calls of the port's opener from its last exec before the open
    on: the tool's own process, not the caller it replaced."""
    opens = opens_of(calls, port)
    if not opens:
        return []
    pid, end = opens[0].pid, calls.index(opens[0])
    start = 0
    for index, call in enumerate(calls[:end]):
        if call.pid == pid and call.name == "execve" and call.result.startswith("0"):
            start = index
    return [call for call in calls[start:] if call.pid == pid]


def tool_calls(lines, port):
    """The calls of the tool's own processes: the port's opener from its
    last exec before the open on, and every process it forks (not the
    caller it replaced, nor a wrapper's)."""
    calls = parse_trace(lines)
    own = _tools_own_calls(calls, port)
    if not own:
        return []
    pids = {own[0].pid}
    start = calls.index(own[0])
    for call in calls[start:]:
        if call.pid in pids and _new_process(call):
            pids.add(_new_process(call))
    return [call for call in calls[start:] if call.pid in pids]


def files_left_open(lines, port):
    """The opens of the tool's processes (see tool_calls) whose descriptor
    the process never closes (by close or by a close_range over it): each
    file it opens but the port, whose close the close rules hold, is given
    back before the process ends, so that none costs a descriptor the
    run needs after it. Returns the faults, [] for none."""
    held = {}
    for call in tool_calls(lines, port):
        descriptor = _descriptor_number(call.result)
        if call.name in OPEN_CALLS and descriptor is not None and result_path(call) != port:
            held.setdefault(call.pid, {})[descriptor] = call
        elif call.name == "close" and call.arguments:
            held.get(call.pid, {}).pop(_descriptor_number(call.arguments[0]), None)
        elif call.name == "close_range" and call.result == "0" and len(call.arguments) > 1:
            first = _descriptor_number(call.arguments[0] + "<")
            last = _descriptor_number(call.arguments[1] + "<")
            for descriptor in [number for number in held.get(call.pid, {})
                               if first <= number <= last]:
                del held[call.pid][descriptor]
    return ["%r is never closed" % call for files in held.values() for call in files.values()]


def _startup_file(path, binary):
    """Whether `path` is a file that a program's start opens before main:
    a dynamic build's shared objects and loader cache, a sanitizer's or
    qemu-user's look at /proc and /sys, the binary that qemu-user loads."""
    return (path == "/etc/ld.so.cache" or re.search(r"\.so(\.\d+)*$", path) is not None
            or path.startswith(("/proc/", "/sys/")) or path == binary)


def program_opens(lines, binary=None):
    """The opens of the program that the trace's last exec started (the
    tool, once its caller and wrapper are gone), but those its start makes
    (see _startup_file; `binary`: the program's path, which qemu-user
    opens): a run whose name maps to no device must have none, not even an
    open that fails."""
    calls = parse_trace(lines)
    execs = [index for index, call in enumerate(calls)
             if call.name == "execve" and call.result.startswith("0")]
    if not execs:
        return []
    return [call for call in calls[execs[-1]:] if call.name in OPEN_CALLS
            and not any(_startup_file(path, binary) for path in quoted_paths(call)[:1])
            and call.pid == calls[execs[-1]].pid]


# Calls that arm a timer of the process's own.
TIMER_CALLS = {"setitimer", "alarm", "timer_create", "timer_settime", "timer_settime64"}
IGNORED_BY_THE_TOOL = {"SIGPIPE", "SIGXFSZ"}


def signal_state_faults(lines, port, timers_only=False):
    """What the tool's own process (the port's opener, from its exec on)
    did to the signal state and the timers its caller handed over: any
    new signal action but SIG_IGN for SIGPIPE and SIGXFSZ, any mask change
    that unblocks a signal or lasts (a C library's block of every signal
    around a fork, set back exactly after it, is fine), any timer armed.
    `timers_only`: the timers alone (under qemu-user, which keeps the
    program's signal state itself and makes calls of its own). Returns
    the faults, [] for none."""
    faults, restorable = [], []
    for call in _tools_own_calls(parse_trace(lines), port):
        if call.name in TIMER_CALLS:
            faults.append("a timer armed: %r" % call)
        if timers_only:
            continue
        if call.name in ("rt_sigaction", "sigaction") and len(call.arguments) > 1 \
                and call.arguments[1] != "NULL":
            if call.arguments[0] not in IGNORED_BY_THE_TOOL \
                    or not re.search(r"sa_handler=SIG_IGN\b", call.arguments[1]):
                faults.append("a signal action changed: %r" % call)
        elif call.name in ("rt_sigprocmask", "sigprocmask") and len(call.arguments) > 2 \
                and call.arguments[1] != "NULL":
            how, given, old = call.arguments[0], call.arguments[1], call.arguments[2]
            if how == "SIG_BLOCK":
                restorable.append(old)
            elif how == "SIG_SETMASK" and restorable and given == restorable[-1]:
                restorable.pop()
            elif how == "SIG_UNBLOCK" and _signals(given) == (set(), False):
                pass
            else:
                faults.append("the mask changed for good: %r" % call)
    if restorable and not timers_only:
        faults.append("a mask blocked and never set back: %s" % restorable)
    return faults


# SIGALRM, and the C libraries' own signals (32-34), which musl unblocks
# when a first handler is set.
HELPER_MAY_UNBLOCK = {"ALRM", "RTMIN", "RT_1", "RT_2"}


def _timed_close_faults(calls, timer_only=False):
    """What keeps the close at the end of `calls` (one process's, up to its
    close of the port) from ending a drain delay early: a SIGALRM handler
    installed without SA_RESTART, SIGALRM unblocked (exec and fork hand the
    caller's mask on), a short ITIMER_REAL interval timer running.
    `timer_only`: the timer alone (qemu-user keeps the handler and the
    mask itself)."""
    faults = []
    if timer_only:
        calls = [call for call in calls if call.name == "setitimer"]
    handlers = [call for call in calls if call.name in ("rt_sigaction", "sigaction")
                and call.arguments[:1] == ["SIGALRM"] and call.arguments[1:2] != ["NULL"]]
    if not handlers:
        if not timer_only:
            faults.append("no SIGALRM handler installed before the close")
    else:
        action = handlers[-1].arguments[1]
        if re.search(r"sa_handler=SIG_(DFL|IGN)", action):
            faults.append("SIGALRM is not handled: %r" % handlers[-1])
        if "SA_RESTART" in action:
            faults.append("the SIGALRM handler restarts the close: %r" % handlers[-1])
    unblocks = [call for call in calls if call.name in ("rt_sigprocmask", "sigprocmask")
                and len(call.arguments) > 1 and (
                    (call.arguments[0] == "SIG_UNBLOCK" and _in_signal_set(call.arguments[1], "ALRM"))
                    or (call.arguments[0] == "SIG_SETMASK"
                        and not _in_signal_set(call.arguments[1], "ALRM")))]
    blocks = [call for call in calls if call.name in ("rt_sigprocmask", "sigprocmask")
              and len(call.arguments) > 1 and call.arguments[0] in ("SIG_BLOCK", "SIG_SETMASK")
              and _in_signal_set(call.arguments[1], "ALRM")]
    if not timer_only and (not unblocks or (
            blocks and calls.index(blocks[-1]) > calls.index(unblocks[-1]))):
        faults.append("SIGALRM not unblocked before the close")
    # The caller's other blocked signals stay blocked: one that comes
    # during the close must not end the helper before its close.
    for call in unblocks:
        names, complement = _signals(call.arguments[1])
        if call.arguments[0] == "SIG_UNBLOCK" and (complement or names - HELPER_MAY_UNBLOCK):
            faults.append("the helper unblocks more than SIGALRM: %r" % call)
    timers = [call for call in calls if call.name == "setitimer"
              and call.arguments[:1] == ["ITIMER_REAL"]]
    armed = timers[-1] if timers else None
    if armed is None or not _timer_us(armed, "it_value"):
        faults.append("no ITIMER_REAL timer running at the close")
    else:
        interval = _timer_us(armed, "it_interval")
        value = _timer_us(armed, "it_value")
        if not interval or interval >= SHORT_TIMER_US or value >= SHORT_TIMER_US:
            faults.append("the timer is no short interval timer: %r" % armed)
    return faults


def _pipe_ends(call):
    match = re.match(r"^\[(\d+)(?:<[^>]*>)?, (\d+)", call.arguments[0]) if call.arguments else None
    return (int(match.group(1)), int(match.group(2))) if match else None


def close_faults(lines, port, helper, timer_only=False):
    """What keeps a traced run from closing the port as the tool should,
    once it closes it at all. `helper`: the port's driver sets a drain
    delay, and a helper process the opener forks after the read makes the
    last close: the opener closes its descriptor first (so its own close
    is not the last), then the pipe's write end (which lets the helper
    go), closes both ends of that pipe, and waits for the helper before it
    writes or exits; the helper reads the pipe's end (EOF) before its
    close, which it makes under its own timer (see _timed_close_faults).
    Otherwise the opener's close is the last, with no pipe, fork, wait or
    timer after the open: such a port pays nothing for the helper.
    `timer_only`: of the helper's signal state, its timer alone (under
    qemu-user). Returns the faults, [] for none."""
    calls = parse_trace(lines)
    opener_calls = _after_open(calls, port)
    if not opener_calls:
        return ["the port is never opened"]
    opener = opener_calls[0].pid
    closes = [calls[index] for index in _last_closes(calls, port)]
    if len(closes) != 1:
        return ["%d last closes of the port, not 1: %r" % (len(closes), closes)]
    last = closes[0]
    own_closes = [call for call in opener_calls if call.name == "close" and on_port(call, port)]
    forks = [call for call in opener_calls if _new_process(call)]
    if not helper:
        faults = []
        if last.pid != opener:
            faults.append("the last close is not the opener's: %r" % last)
        extra = [call for call in opener_calls if call.name in FORK_CALLS | WAIT_CALLS
                 | PIPE_CALLS | TIMER_CALLS]
        if extra:
            faults.append("calls for a helper on a port without a drain delay: %r" % extra)
        return faults
    if len(forks) != 1:
        return ["%d processes forked after the open, not 1: %r" % (len(forks), forks)]
    child = _new_process(forks[0])
    faults = []
    if last.pid != child:
        faults.append("the last close is not the helper's: %r" % last)
    pipes = [call for call in opener_calls[:opener_calls.index(forks[0])]
             if call.name in PIPE_CALLS and _pipe_ends(call)]
    if not pipes:
        return faults + ["no pipe made before the fork"]
    reader, writer = _pipe_ends(pipes[-1])
    def closes_of(calls_of, descriptor):
        return [call for call in calls_of if call.name == "close"
                and _descriptor_number(call.arguments[0]) == descriptor]
    after_fork = opener_calls[opener_calls.index(forks[0]):]
    releases = closes_of(after_fork, writer)
    if not releases:
        faults.append("the opener never closes the pipe's write end")
    elif own_closes and calls.index(own_closes[0]) > calls.index(releases[0]):
        faults.append("the opener lets the helper go before its own close")
    if not closes_of(after_fork, reader):
        faults.append("the opener keeps the pipe's read end")
    child_calls = [call for call in calls if call.pid == child]
    if last in child_calls:
        before = child_calls[:child_calls.index(last)]
        eof = [call for call in before if call.name == "read"
               and _descriptor_number(call.arguments[0]) == reader and call.result == "0"]
        if not eof:
            faults.append("the helper closes without waiting for the pipe's end")
        elif releases and eof[0].exit < releases[0].entry:
            # The read ends at the release: its exit cannot come before the
            # release's entry (it may before the release's own line ends).
            faults.append("the helper's end of the pipe came before the opener's release")
        faults.extend("the helper: " + fault for fault in _timed_close_faults(before, timer_only))
    waits = [call for call in after_fork if call.name in WAIT_CALLS
             and call.arguments[:1] in ([child], ["P_PID"]) and (
                 call.result.split()[0] == child or "ECHILD" in call.result)]
    writes = [call for call in after_fork if call.name in WRITE_CALLS
              and re.match(r"^1(<|$)", call.arguments[0] if call.arguments else "")]
    ends = [call for call in after_fork if call.name in ("exit", "exit_group")]
    if not waits:
        faults.append("the opener never waits for the helper")
    else:
        done = calls.index(waits[0])
        if waits[0].exit < last.exit:
            faults.append("the opener's wait ends before the helper's close")
        for call in writes[:1] + ends[:1]:
            if calls.index(call) < done:
                faults.append("the opener %s before its wait for the helper: %r"
                              % ("writes" if call in writes else "exits", call))
    return faults
