# SPDX-License-Identifier: MIT
"""What a run asks of the kernel, read from `strace -f -y` (every descriptor
shown with its path, so a call on the port is known by its descriptor
whatever its number, after a dup too), and the rules the tool keeps on the
port's descriptor. Under qemu-user strace traces qemu, which makes the
program's calls on the port as host calls of the same kind on the same
descriptor, so the rules hold there as well.
"""

import re

# strace's options for a trace these functions read.
STRACE_OPTIONS = ["-f", "-qq", "-y", "-s", "256"]

OPEN_CALLS = {"open", "openat", "openat2", "creat"}
# What the tool may do with the port's descriptor besides the ioctls below.
ALLOWED_ON_PORT = {"flock", "fcntl", "fcntl64", "fstat", "fstat64", "newfstatat", "fstatat64",
                   "statx", "close", "dup", "dup2", "dup3"}
# Requests that only read.
READ_ONLY_REQUESTS = {"TIOCMGET", "TIOCOUTQ", "TCGETS", "TCGETS2", "TCGETA"}
# Requests that change a setting or a line, or shut other programs out; named
# in a fault, and never allowed.
CHANGING_REQUEST = re.compile(r"^(TCSETS\w*|TCSETA\w*|TIOCMSET|TIOCMBIS|TIOCMBIC|TIOCEXCL)$")
WRITE_CALLS = {"write", "writev", "pwrite64", "pwritev", "pwritev2"}
SLEEP_CALLS = {"nanosleep", "clock_nanosleep", "clock_nanosleep_time64"}
# An interval timer as short as this ends a driver's drain delay at close
# (100 ms at the least) early.
SHORT_TIMER_US = 100000


class Call:
    def __init__(self, pid, name, arguments, result):
        self.pid, self.name, self.arguments, self.result = pid, name, arguments, result

    def __repr__(self):
        return "%s %s(%s) = %s" % (self.pid, self.name, ", ".join(self.arguments), self.result)


def split_arguments(text):
    """Splits strace's argument list at its top-level commas."""
    arguments, depth, quoted, start, index = [], 0, False, 0, 0
    while index < len(text):
        char = text[index]
        if quoted:
            if char == "\\":
                index += 1
            elif char == '"':
                quoted = False
        elif char == '"':
            quoted = True
        elif char in "([{<":
            depth += 1
        elif char in ")]}" or (char == ">" and text[index - 1] != "="):
            depth -= 1  # (strace shows a value in and out as "in => out")
        elif char == "," and depth == 0:
            arguments.append(text[start:index].strip())
            start = index + 1
        index += 1
    if text[start:].strip():
        arguments.append(text[start:].strip())
    return arguments


CALL_LINE = re.compile(r"^(?:(\d+) +)?(\w+)\((.*)\) += (.*)$")
UNFINISHED = re.compile(r"^(?:(\d+) +)?(.*) <unfinished \.\.\.>$")
RESUMED = re.compile(r"^(?:(\d+) +)?<\.\.\. \w+ resumed>(.*)$")


def parse_trace(lines):
    """The calls of a trace (a list of lines), with a call that another
    thread interrupted joined again; signals and exits are left out."""
    calls, pending = [], {}
    for line in lines:
        line = line.rstrip("\n")
        match = UNFINISHED.match(line)
        if match:
            pending[match.group(1)] = match.group(2)
            continue
        match = RESUMED.match(line)
        if match:
            pid = match.group(1)
            line = "%s %s%s" % (pid or "", pending.pop(pid, ""), match.group(2))
            line = line.strip()
        match = CALL_LINE.match(line)
        if match:
            pid, name, arguments, result = match.groups()
            calls.append(Call(pid, name, split_arguments(arguments), result.strip()))
    return calls


def descriptor_path(token):
    """The path strace -y shows for a descriptor token ("3</dev/ttyS1>")."""
    match = re.match(r"^-?\d+<(.*)>(?: \(.*\))?$", token)
    return match.group(1) if match else None


def result_path(call):
    return descriptor_path(call.result.split(" (")[0])


# Calls that name a path and return text in a quoted argument (readlink's
# buffer); that argument's index.
QUOTED_OUTPUT = {"readlink": 1, "readlinkat": 2, "getcwd": 0}
NO_PATHS = WRITE_CALLS | {"read", "pread64", "execve", "getrandom"}


def quoted_paths(call):
    """The paths a call names (its quoted arguments, short of data)."""
    if call.name in NO_PATHS:
        return []
    return [argument[1:-1] for index, argument in enumerate(call.arguments)
            if len(argument) >= 2 and argument[0] == '"' and argument[-1] == '"'
            and QUOTED_OUTPUT.get(call.name) != index]


def opens_of(calls, path):
    return [call for call in calls if call.name in OPEN_CALLS and path in quoted_paths(call)]


def on_port(call, path):
    """Whether `call` uses the port's descriptor (as an argument or, for a
    dup, as its result)."""
    return (any(descriptor_path(argument) == path for argument in call.arguments)
            or (call.name not in OPEN_CALLS and result_path(call) == path))


def requests(call):
    """The names strace gives an ioctl's request ("A or B" for a number that
    means both)."""
    return call.arguments[1].split(" or ") if len(call.arguments) > 1 else []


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


def _last_closes(calls, port):
    """The indexes in `calls` of the closes that leave no descriptor of the
    port open (not those of a descriptor the port was moved off). Linux
    releases the descriptor even where close() fails with EINTR or EIO."""
    open_descriptors, found = set(), []
    for index, call in enumerate(calls):
        if result_path(call) == port and (call.name in OPEN_CALLS or on_port(call, port)):
            open_descriptors.add(_descriptor_number(call.result))
        elif call.name == "close" and on_port(call, port) and "EBADF" not in call.result:
            open_descriptors.discard(_descriptor_number(call.arguments[0]))
            if not open_descriptors:
                found.append(index)
    return found


def timed_close_faults(lines, port):
    """What keeps a traced run from closing the port the quick way: a
    SIGALRM handler installed without SA_RESTART (so the timer's signal ends
    a driver's drain delay), a short ITIMER_REAL interval timer armed before
    the port's close and disarmed after it. Returns the faults, [] for
    none."""
    calls = _after_open(parse_trace(lines), port)
    closes = _last_closes(calls, port)
    if len(closes) != 1:
        return ["%d closes of the port, not 1" % len(closes)]
    before, after = calls[:closes[0]], calls[closes[0] + 1:]
    faults = []
    handlers = [call for call in before if call.name in ("rt_sigaction", "sigaction")
                and call.arguments[:1] == ["SIGALRM"]]
    if not handlers:
        faults.append("no SIGALRM handler installed before the close")
    else:
        action = handlers[-1].arguments[1]
        if re.search(r"sa_handler=SIG_(DFL|IGN)", action):
            faults.append("SIGALRM is not handled: %r" % handlers[-1])
        if "SA_RESTART" in action:
            faults.append("the SIGALRM handler restarts the close: %r" % handlers[-1])
    timers = [call for call in before if call.name == "setitimer"
              and call.arguments[:1] == ["ITIMER_REAL"]]
    armed = timers[-1] if timers else None
    if armed is None or not _timer_us(armed, "it_value"):
        faults.append("no ITIMER_REAL timer running at the close")
    else:
        interval = _timer_us(armed, "it_interval")
        value = _timer_us(armed, "it_value")
        if not interval or interval >= SHORT_TIMER_US or value >= SHORT_TIMER_US:
            faults.append("the timer is no short interval timer: %r" % armed)
    disarms = [call for call in after if call.name == "setitimer"
               and call.arguments[:1] == ["ITIMER_REAL"] and _timer_us(call, "it_value") == 0]
    if not disarms:
        faults.append("the timer is not disarmed after the close")
    return faults


def port_closes(lines, port):
    """The closes that leave no descriptor of the port open."""
    calls = _after_open(parse_trace(lines), port)
    return [calls[index] for index in _last_closes(calls, port)]


def timers_armed(lines, port):
    """ITIMER_REAL timers the port's opener armed from the open on."""
    return [call for call in _after_open(parse_trace(lines), port)
            if call.name == "setitimer" and call.arguments[:1] == ["ITIMER_REAL"]
            and _timer_us(call, "it_value")]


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


def _in_signal_set(text, name):
    """Whether strace's signal set `text` ("[ALRM]", "[]", "~[RTMIN]")
    holds the signal `name` (without SIG)."""
    complement = text.startswith("~")
    names = text.lstrip("~").strip("[]").split()
    return (name in names) != complement


def _timer(call, field):
    """it_value or it_interval of a setitimer's new value, microseconds."""
    return _timer_us(call, field) or 0


class AlarmState:
    """SIGALRM as a caller hands it to the tool: its action ("SIG_DFL",
    "SIG_IGN", or a handler's address), whether it is blocked, and
    ITIMER_REAL's value and interval in microseconds (0: not armed)."""

    def __init__(self, action="SIG_DFL", blocked=False, timer_us=0, interval_us=0):
        self.action, self.blocked = action, blocked
        self.timer_us, self.interval_us = timer_us, interval_us

    def __repr__(self):
        return "AlarmState(%r, blocked=%r, timer_us=%r, interval_us=%r)" % (
            self.action, self.blocked, self.timer_us, self.interval_us)


def alarm_states(lines, port, inherited):
    """SIGALRM's state (an AlarmState) in the port's opener at its close of
    the port and at its first write to standard output after that, from
    the `inherited` state and the opener's rt_sigaction, rt_sigprocmask and
    setitimer calls from the open on. Either is None where the run has no
    such call."""
    state = AlarmState(inherited.action, inherited.blocked, inherited.timer_us, inherited.interval_us)
    at_close = at_write = None
    calls = _after_open(parse_trace(lines), port)
    last_closes = _last_closes(calls, port)
    for index, call in enumerate(calls):
        if call.name in ("rt_sigaction", "sigaction") and call.arguments[:1] == ["SIGALRM"]:
            match = re.search(r"sa_handler=([^,}]+)", call.arguments[1])
            if match:
                state.action = match.group(1)
        elif call.name in ("rt_sigprocmask", "sigprocmask") and len(call.arguments) > 1 \
                and call.arguments[1] != "NULL":
            how, listed = call.arguments[0], _in_signal_set(call.arguments[1], "ALRM")
            if how == "SIG_BLOCK" and listed:
                state.blocked = True
            elif how == "SIG_UNBLOCK" and listed:
                state.blocked = False
            elif how == "SIG_SETMASK":
                state.blocked = listed
        elif call.name == "setitimer" and call.arguments[:1] == ["ITIMER_REAL"]:
            state.timer_us = _timer(call, "it_value")
            state.interval_us = _timer(call, "it_interval")
        elif index in last_closes and at_close is None:
            at_close = AlarmState(state.action, state.blocked, state.timer_us, state.interval_us)
        elif call.name in WRITE_CALLS and call.arguments and re.match(r"^1(<|$)", call.arguments[0]) \
                and at_close is not None and at_write is None:
            at_write = AlarmState(state.action, state.blocked, state.timer_us, state.interval_us)
    return at_close, at_write


def borrowed_alarm_faults(lines, port, inherited, timer_only=False):
    """What keeps a traced run from giving back the SIGALRM state it
    borrows for the port's timed close: at the close SIGALRM must not be
    blocked, whatever the caller blocked (a pending signal would never end
    a driver's drain delay); at the first write after it, the action, the
    mask and ITIMER_REAL must be the caller's `inherited` ones again, the
    timer no later than the caller left it. `timer_only`: the timer alone
    (under qemu-user, whose host calls keep its own handler and mask).
    Returns the faults, [] for none."""
    at_close, at_write = alarm_states(lines, port, inherited)
    if at_close is None:
        return ["no close of the port"]
    if at_write is None:
        return ["no write to standard output after the close"]
    faults = []
    if not timer_only:
        if at_close.blocked:
            faults.append("SIGALRM blocked at the close")
        if at_write.action != inherited.action:
            faults.append("SIGALRM's action at the write is %s, not the caller's %s"
                          % (at_write.action, inherited.action))
        if at_write.blocked != inherited.blocked:
            faults.append("SIGALRM %s at the write, unlike the caller's mask"
                          % ("blocked" if at_write.blocked else "unblocked"))
    if inherited.timer_us == 0 and at_write.timer_us != 0:
        faults.append("ITIMER_REAL left armed at the write: %r" % at_write)
    elif inherited.timer_us != 0 and not 0 < at_write.timer_us <= inherited.timer_us:
        faults.append("the caller's ITIMER_REAL (%d us) is not back at the write: %r"
                      % (inherited.timer_us, at_write))
    elif at_write.interval_us != inherited.interval_us:
        faults.append("ITIMER_REAL's interval at the write is not the caller's: %r" % at_write)
    return faults
