#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""The rules the system-call tests keep on the port's descriptor
(pinpeek_harness/system_calls.py), against good and bad hand-written traces:
each harmless change passes, each fault fails. Needs no tool and no binary.

Usage: system_call_rules.py [unittest options]
"""

import sys
import unittest

from pinpeek_harness import STATUS_READ_FAILED_LINE, cts_line, open_failed_line, run_unittests
from pinpeek_harness import strace_trace, system_calls

PORT = "/dev/ttyS1"


def strace_string(data):
    """Bytes as strace prints them quoted: C escapes, other bytes in octal."""
    named = {ord("\r"): "\\r", ord("\n"): "\\n", ord("\t"): "\\t", ord('"'): '\\"', ord("\\"): "\\\\"}
    return '"%s"' % "".join(named.get(byte) or (chr(byte) if 0x20 <= byte < 0x7F else "\\%o" % byte)
                            for byte in data)


def write_of(data):
    return '7 write(1<pipe:[4711]>, %s, %d) = %d' % (strace_string(data), len(data), len(data))


# The report at 0 as the tool writes it, in two pieces: up to its state, and
# the state with the line's end.
REPORT_LINE = cts_line(b"COM2:", False)
REPORT_HEAD, REPORT_TAIL = REPORT_LINE[:-3], REPORT_LINE[-3:]

# Hand-written traces of the calls on the port, in strace -f -y's form, for
# the rules' own test. Each good one must pass, each bad one must fail.
OPEN = '7 open("/dev/ttyS1", O_RDWR|O_NOCTTY|O_NONBLOCK|O_LARGEFILE) = 3</dev/ttyS1>'
LOCK = '7 flock(3</dev/ttyS1>, LOCK_EX|LOCK_NB) = 0'
STATUS = '7 ioctl(3</dev/ttyS1>, TIOCMGET, [TIOCM_DTR|TIOCM_RTS]) = 0'
QUEUE = '7 ioctl(3</dev/ttyS1>, TIOCOUTQ, [0]) = 0'
REPORT = ('7 writev(1<pipe:[4711]>, [{iov_base=%s, iov_len=%d}, {iov_base=%s, iov_len=%d}], 2) = %d'
          % (strace_string(REPORT_HEAD), len(REPORT_HEAD), strace_string(REPORT_TAIL), len(REPORT_TAIL),
             len(REPORT_LINE)))
EXIT = '7 exit_group(0) = ?'
ALARM = ('7 rt_sigaction(SIGALRM, {sa_handler=0x401000, sa_mask=[], sa_flags=SA_RESTORER, '
         'sa_restorer=0x401100}, NULL, 8) = 0')
ARM = ('7 setitimer(ITIMER_REAL, {it_interval={tv_sec=0, tv_usec=2000}, '
       'it_value={tv_sec=0, tv_usec=2000}}, NULL) = 0')
CLOSE = '7 close(3</dev/ttyS1>) = 0'
DISARM = ('7 setitimer(ITIMER_REAL, {it_interval={tv_sec=0, tv_usec=0}, '
          'it_value={tv_sec=0, tv_usec=0}}, NULL) = 0')
# The last close made by a helper process (8) that the opener (7) forks.
PIPE = '7 pipe([4<pipe:[99]>, 5<pipe:[99]>]) = 0'
FORK = '7 fork() = 8'
DROP_READER = '7 close(4<pipe:[99]>) = 0'
OWN_CLOSE = '7 close(3</dev/ttyS1>) = 0'
RELEASE = '7 close(5<pipe:[99]>) = 0'
WAIT = '7 wait4(8, NULL, 0, NULL) = 8'
# The helper's descriptors but the port (3) and the pipe's read end (4).
HELPER_DROP_STREAMS = ['8 close(0</dev/null>) = 0', '8 close(1<pipe:[4711]>) = 0',
                       '8 close(2</dev/null>) = 0']
HELPER_DROP_WRITER = '8 close_range(5, 4294967295, 0) = 0'
HELPER_EOF = '8 read(4<pipe:[99]>, "", 1) = 0'
HELPER_HANDLER = ALARM.replace("7 ", "8 ", 1)
HELPER_UNBLOCK = '8 rt_sigprocmask(SIG_UNBLOCK, [ALRM], NULL, 8) = 0'
HELPER_ARM = ARM.replace("7 ", "8 ", 1)
HELPER_CLOSE_CALL = '8 close(3</dev/ttyS1>) = 0'
HELPER_CLOSE = [PIPE, FORK, DROP_READER, OWN_CLOSE, RELEASE] + HELPER_DROP_STREAMS + [
                HELPER_DROP_WRITER, HELPER_EOF,
                HELPER_HANDLER, HELPER_UNBLOCK, HELPER_ARM, HELPER_CLOSE_CALL,
                '8 exit_group(0) = ?', WAIT]
# The release as strace prints it when the helper's read ends while the
# opener's close is still on its way out: the read's line comes first.
RELEASE_INTERRUPTED = ['7 close(5<pipe:[99]> <unfinished ...>', HELPER_DROP_WRITER, HELPER_EOF,
                       '7 <... close resumed>) = 0']
SLEEP = '7 clock_nanosleep(CLOCK_REALTIME, 0, {tv_sec=0, tv_nsec=20000000}, NULL) = 0'


class SystemCallRules(unittest.TestCase):
    """The rules themselves, against good and bad hand-written traces: a
    harmless change passes, each fault fails."""

    def test_port_rules(self):
        base = [OPEN, LOCK, STATUS, QUEUE, REPORT, EXIT]
        good = [
            ("as the tool does it", base),
            ("O_CLOEXEC added", [OPEN.replace("O_NONBLOCK", "O_NONBLOCK|O_CLOEXEC")] + base[1:]),
            ("openat, as glibc and qemu make it",
             ['7 openat(AT_FDCWD</tmp>, "/dev/ttyS1", O_RDWR|O_NOCTTY|O_NONBLOCK) = 3</dev/ttyS1>']
             + base[1:]),
            ("a read-only TCGETS", base[:2] + ['7 ioctl(3</dev/ttyS1>, TCGETS, '
                                                '{c_iflag=0, c_oflag=0, c_cflag=B9600|CS8}) = 0']
             + base[2:]),
            ("the port moved off descriptor 0", [
                '7 open("/dev/ttyS1", O_RDWR|O_NOCTTY|O_NONBLOCK) = 0</dev/ttyS1>',
                '7 fcntl(0</dev/ttyS1>, F_DUPFD, 3) = 3</dev/ttyS1>', '7 close(0</dev/ttyS1>) = 0',
                LOCK, STATUS, REPORT, EXIT]),
            ("the status read failed", [OPEN, LOCK, STATUS.replace(
                "[TIOCM_DTR|TIOCM_RTS]) = 0", "0x7ffd) = -1 ENOTTY (Inappropriate ioctl)"),
                write_of(STATUS_READ_FAILED_LINE), EXIT]),
            ("closed by a helper", base[:4] + HELPER_CLOSE + base[4:]),
            ("a call another thread interrupted", [
                OPEN, '7 flock(3</dev/ttyS1>, LOCK_EX|LOCK_NB <unfinished ...>',
                '8 clock_nanosleep(CLOCK_REALTIME, 0, {tv_sec=0, tv_nsec=10000000}, 0x7f) = 0',
                '7 <... flock resumed>) = 0'] + base[2:]),
        ]
        def after_status(*calls):
            return base[:3] + list(calls) + base[3:]
        bad = [
            ("a write to the port", after_status('7 write(3</dev/ttyS1>, "AT\\r", 3) = 3'),
             "write on the port"),
            ("a write through a dup of it",
             after_status('7 dup(3</dev/ttyS1>) = 4</dev/ttyS1>',
                          '7 write(4</dev/ttyS1>, "x", 1) = 1'),
             "write on the port"),
            ("a read from the port", after_status('7 read(3</dev/ttyS1>, "", 64) = 0'),
             "read on the port"),
            ("TIOCMBIS", after_status('7 ioctl(3</dev/ttyS1>, TIOCMBIS, [TIOCM_RTS]) = 0'),
             "changes the port"),
            ("TIOCMSET", after_status('7 ioctl(3</dev/ttyS1>, TIOCMSET, [0]) = 0'),
             "changes the port"),
            ("TCSETSW", after_status('7 ioctl(3</dev/ttyS1>, TCSETSW, {c_cflag=B0}) = 0'),
             "changes the port"),
            ("TIOCEXCL", after_status('7 ioctl(3</dev/ttyS1>, TIOCEXCL) = 0'), "changes the port"),
            ("tcdrain", after_status('7 ioctl(3</dev/ttyS1>, TCSBRK, 1) = 0'),
             "not known to only read"),
            ("two status reads", after_status(STATUS), "2 TIOCMGET"),
            ("no status read", [OPEN, LOCK, QUEUE, REPORT, EXIT], "0 TIOCMGET"),
            ("opened twice", [OPEN] + base, "2 opens"),
            ("O_NOCTTY dropped", [OPEN.replace("O_NOCTTY|", "")] + base[1:], "lacks O_NOCTTY"),
            ("O_NONBLOCK dropped", [OPEN.replace("O_NONBLOCK|", "")] + base[1:],
             "lacks O_NONBLOCK"),
            ("read-only", [OPEN.replace("O_RDWR", "O_RDONLY")] + base[1:], "lacks O_RDWR"),
            ("not opened", base[1:], "0 opens"),
            ("the report in two writes", base[:4] + [write_of(REPORT_HEAD), write_of(REPORT_TAIL), EXIT],
             "2 writes"),
        ]
        for label, trace in good:
            with self.subTest(good=label):
                self.assertEqual(system_calls.port_rule_faults(trace, PORT), [])
        for label, trace, fault in bad:
            with self.subTest(bad=label):
                faults = system_calls.port_rule_faults(trace, PORT)
                self.assertTrue(any(fault in text for text in faults), faults)

    def test_close_rules(self):
        # The port without a drain delay: the opener's own close, nothing else.
        head, tail = [OPEN, LOCK, STATUS, QUEUE], [REPORT, EXIT]
        self.assertEqual(system_calls.close_faults(head + [CLOSE] + tail, PORT, False), [])
        plain_bad = [
            ("no close", [], "0 last closes"),
            ("a helper for nothing", HELPER_CLOSE, "calls for a helper"),
            ("a timer", [ARM, CLOSE, DISARM], "calls for a helper"),
        ]
        for label, middle, fault in plain_bad:
            with self.subTest(plain=label):
                faults = system_calls.close_faults(head + middle + tail, PORT, False)
                self.assertTrue(any(fault in text for text in faults), faults)
        # The drain-delay port: the helper's close, as the tool makes it, and
        # with SIGCHLD ignored by the caller (the wait ends with ECHILD).
        good = [
            ("as the tool does it", HELPER_CLOSE),
            ("SIGCHLD ignored", [call.replace("= 8", "= -1 ECHILD (No child processes)")
                                 if call == WAIT else call for call in HELPER_CLOSE]),
            ("the helper's end printed inside the release", [
                line for call in HELPER_CLOSE if call not in (HELPER_DROP_WRITER, HELPER_EOF)
                for line in (RELEASE_INTERRUPTED if call == RELEASE else [call])]),
            ("the helper's close interrupted", [
                call.replace("close(3</dev/ttyS1>) = 0", "close(3</dev/ttyS1>) = -1 EINTR (x)")
                for call in HELPER_CLOSE]),
        ]
        for label, middle in good:
            with self.subTest(helper_good=label):
                self.assertEqual(system_calls.close_faults(head + middle + tail, PORT, True), [])
        def without(*dropped):
            return [call for call in HELPER_CLOSE if call not in dropped]
        def swapped(first, second):
            calls = list(HELPER_CLOSE)
            i, j = calls.index(first), calls.index(second)
            calls[i], calls[j] = calls[j], calls[i]
            return calls
        bad = [
            ("no helper: the opener's own close", [CLOSE], "0 processes forked"),
            ("no wait", without(WAIT), "never waits"),
            ("the opener's close after the release", swapped(OWN_CLOSE, RELEASE),
             "lets the helper go before its own close"),
            # Its descriptor, or the helper's, left to the process's end.
            ("the opener keeps its descriptor", without(OWN_CLOSE), "0 last closes"),
            ("the opener keeps the read end", without(DROP_READER), "keeps the pipe's read end"),
            ("never released", without(RELEASE), "never closes the pipe's write end"),
            ("the helper does not wait", without(HELPER_EOF), "without waiting"),
            ("no timer in the helper", without(HELPER_ARM), "no ITIMER_REAL"),
            ("no handler in the helper", without(HELPER_HANDLER), "no SIGALRM handler"),
            ("SA_RESTART", [call.replace("SA_RESTORER", "SA_RESTORER|SA_RESTART")
                            if call == HELPER_HANDLER else call for call in HELPER_CLOSE],
             "restarts the close"),
            ("SIGALRM left blocked in the helper", without(HELPER_UNBLOCK), "not unblocked"),
            ("more unblocked than SIGALRM", [call.replace("[ALRM]", "[INT ALRM TERM]")
                                             if call == HELPER_UNBLOCK else call
                                             for call in HELPER_CLOSE], "more than SIGALRM"),
            ("a one-shot timer", [call.replace("tv_usec=2000}, it_value", "tv_usec=0}, it_value")
                                  for call in HELPER_CLOSE], "no short interval timer"),
            ("a 50 ms interval", [call.replace("tv_usec=2000", "tv_usec=50000")
                                  for call in HELPER_CLOSE], "no short interval timer"),
            ("the helper leaves its close to its exit", without(HELPER_CLOSE_CALL),
             "0 last closes"),
            ("no pipe", without(PIPE), "no pipe"),
            ("the helper's end before the release", swapped(RELEASE, HELPER_EOF),
             "came before the opener's release"),
        ]
        for label, middle, fault in bad:
            with self.subTest(helper_bad=label):
                faults = system_calls.close_faults(head + middle + tail, PORT, True)
                self.assertTrue(any(fault in text for text in faults), faults)
        # The wait must come before the write and the exit.
        late = head + without(WAIT) + [REPORT, WAIT, EXIT]
        faults = system_calls.close_faults(late, PORT, True)
        self.assertTrue(any("writes before its wait" in text for text in faults), faults)

    def test_a_moved_descriptors_close_is_not_the_ports(self):
        moved = ['7 open("/dev/ttyS1", O_RDWR|O_NOCTTY|O_NONBLOCK) = 1</dev/ttyS1>',
                 '7 fcntl(1</dev/ttyS1>, F_DUPFD, 3) = 3</dev/ttyS1>', '7 close(1</dev/ttyS1>) = 0']
        self.assertEqual(system_calls.close_faults(
            moved + [LOCK, STATUS, QUEUE, CLOSE, REPORT, EXIT], PORT, False), [])
        self.assertEqual(system_calls.port_closes(moved + [LOCK, STATUS, REPORT, EXIT], PORT), [])
        # Nor is the opener's close while its helper holds a copy.
        self.assertEqual([str(call) for call in system_calls.port_closes(
            [OPEN, LOCK, STATUS, QUEUE] + HELPER_CLOSE + [REPORT, EXIT], PORT)],
            [str(call) for call in strace_trace.parse_trace([HELPER_CLOSE_CALL])])

    def test_signal_state_rules(self):
        execve = '7 execve("/usr/bin/pinpeek", ["pinpeek", "2"], 0x7ffd /* 9 vars */) = 0'
        # What the caller did before exec is the caller's.
        before = ['7 rt_sigaction(SIGALRM, {sa_handler=SIG_IGN, sa_mask=[], sa_flags=0}, NULL, 8) = 0',
                  '7 rt_sigprocmask(SIG_BLOCK, [ALRM RT_2], [], 8) = 0',
                  '7 setitimer(ITIMER_REAL, {it_interval={tv_sec=0, tv_usec=0}, '
                  'it_value={tv_sec=1, tv_usec=0}}, NULL) = 0', execve]
        ignore = ('7 rt_sigaction(SIGPIPE, {sa_handler=SIG_IGN, sa_mask=[], '
                  'sa_flags=SA_RESTORER|SA_RESTART, sa_restorer=0x402659}, '
                  '{sa_handler=SIG_DFL, sa_mask=[], sa_flags=0}, 8) = 0')
        # musl's fork: its application's signals, then all, blocked and set back.
        musl_fork = ['7 rt_sigprocmask(SIG_BLOCK, ~[RTMIN RT_1 RT_2], [ALRM], 8) = 0',
                     '7 rt_sigprocmask(SIG_BLOCK, ~[], ~[KILL STOP RTMIN RT_1 RT_2], 8) = 0',
                     '7 fork() = 8',
                     '7 rt_sigprocmask(SIG_SETMASK, ~[KILL STOP RTMIN RT_1 RT_2], NULL, 8) = 0',
                     '7 rt_sigprocmask(SIG_SETMASK, [ALRM], NULL, 8) = 0']
        head = before + [OPEN, LOCK, STATUS, QUEUE]
        tail = [ignore, ignore.replace("SIGPIPE", "SIGXFSZ"), REPORT, EXIT]
        good = [
            ("as the tool does it", head + [CLOSE] + tail),
            ("a C library's fork", head + musl_fork + tail),
            ("the helper's own state", head + HELPER_CLOSE + tail),
            ("a mask read", head + ['7 rt_sigprocmask(SIG_BLOCK, NULL, [ALRM], 8) = 0'] + tail),
        ]
        for label, trace in good:
            with self.subTest(good=label):
                self.assertEqual(system_calls.signal_state_faults(trace, PORT), [])
        bad = [
            ("a handler", [ALARM], "action changed"),
            ("SIGALRM ignored", [ALARM.replace("0x401000", "SIG_IGN")], "action changed"),
            ("SIGPIPE handled", [ignore.replace("SIG_IGN", "0x401000")], "action changed"),
            ("a timer", [ARM], "timer armed"),
            ("alarm()", ['7 alarm(1) = 0'], "timer armed"),
            ("a POSIX timer", ['7 timer_create(CLOCK_MONOTONIC, {sigev_signo=SIGALRM}, [0]) = 0'],
             "timer armed"),
            ("an unblock", ['7 rt_sigprocmask(SIG_UNBLOCK, [ALRM], NULL, 8) = 0'],
             "changed for good"),
            ("musl's first handler", ['7 rt_sigprocmask(SIG_UNBLOCK, [RT_1 RT_2], NULL, 8) = 0'],
             "changed for good"),
            ("a block kept", ['7 rt_sigprocmask(SIG_BLOCK, [ALRM], [], 8) = 0'], "never set back"),
            ("a mask set", ['7 rt_sigprocmask(SIG_SETMASK, [], NULL, 8) = 0'], "changed for good"),
            ("set back to another", musl_fork[:-1] + ['7 rt_sigprocmask(SIG_SETMASK, [], NULL, 8) = 0'],
             "changed for good"),
        ]
        for label, middle, fault in bad:
            with self.subTest(bad=label):
                faults = system_calls.signal_state_faults(head + middle + tail, PORT)
                self.assertTrue(any(fault in text for text in faults), faults)
        # Under qemu-user, only the timers.
        self.assertEqual(system_calls.signal_state_faults(head + [ALARM] + tail, PORT,
                                                          timers_only=True), [])
        self.assertTrue(system_calls.signal_state_faults(head + [ARM] + tail, PORT,
                                                         timers_only=True))

    def test_every_file_opened_is_closed(self):
        execve = '7 execve("/usr/bin/pinpeek", ["pinpeek", "100"], 0x7ffd /* 9 vars */) = 0'
        status = '7 openat(AT_FDCWD, "/proc/self/status", O_RDONLY) = 9</proc/7/status>'
        status_read = '7 read(9</proc/7/status>, "Name:\\tpinpeek\\n", 4096) = 14'
        status_closed = '7 close(9</proc/7/status>) = 0'
        listing = '8 openat(AT_FDCWD, "/proc/self/fd", O_RDONLY|O_DIRECTORY) = 0</proc/8/fd>'
        listing_closed = '8 close(0</proc/8/fd>) = 0'
        no_range = '7 close_range(9, 4294967295, 0) = -1 ENOSYS (Function not implemented) (INJECTED)'
        head = [execve, OPEN, LOCK, STATUS, QUEUE]
        with_status = [status, status_read, status_closed] + HELPER_CLOSE
        helper_at = with_status.index(HELPER_DROP_WRITER) + 1
        with_listing = head + (with_status[:helper_at] + [listing, listing_closed]
                               + with_status[helper_at:])
        # A file the caller opened before the exec is the caller's.
        callers = ['7 openat(AT_FDCWD, "/etc/passwd", O_RDONLY) = 5</etc/passwd>']
        good = [
            ("the status read and closed", head + with_status),
            ("the helper's listing closed", with_listing),
            ("the caller's file", callers + head + [CLOSE]),
            ("the port left open", head),
            ("a failed open", head + ['7 openat(AT_FDCWD, "/proc/self/status", O_RDONLY) '
                                      '= -1 EMFILE (Too many open files)', CLOSE]),
            ("a file closed by close_range", head + [
                '7 openat(AT_FDCWD, "/x", O_RDONLY) = 9</x>', '7 close_range(9, 9, 0) = 0']),
        ]
        for label, trace in good:
            with self.subTest(good=label):
                self.assertEqual(system_calls.files_left_open(trace + [REPORT, EXIT], PORT), [])
        bad = [
            ("the status left open", head + [status, status_read] + HELPER_CLOSE),
            ("the helper's listing left open", [call for call in with_listing
                                                if call != listing_closed]),
            ("a close_range that failed", head + [
                '7 openat(AT_FDCWD, "/x", O_RDONLY) = 9</x>', no_range]),
        ]
        for label, trace in bad:
            with self.subTest(bad=label):
                self.assertTrue(system_calls.files_left_open(trace + [REPORT, EXIT], PORT))

    def test_a_name_that_maps_to_no_device_opens_nothing(self):
        caller = ['7 execve("/usr/bin/sh", ["sh"], 0x7ffd /* 9 vars */) = 0',
                  '7 openat(AT_FDCWD, "/etc/passwd", O_RDONLY) = 3</etc/passwd>']
        execve = '7 execve("/usr/bin/pinpeek", ["pinpeek", "400"], 0x7ffd /* 9 vars */) = 0'
        startup = ['7 openat(AT_FDCWD, "/etc/ld.so.cache", O_RDONLY|O_CLOEXEC) = 3</etc/ld.so.cache>',
                   '7 openat(AT_FDCWD, "/lib/x86_64-linux-gnu/libc.so.6", O_RDONLY|O_CLOEXEC) = 3',
                   '7 openat(AT_FDCWD, "/proc/self/maps", O_RDONLY) = 3</proc/7/maps>',
                   '7 openat(AT_FDCWD, "/usr/bin/pinpeek", O_RDONLY) = 3</usr/bin/pinpeek>']
        head = open_failed_line(b"COM\0").split(b"\0")[0]  # up to the port's number
        line = '7 writev(1<pipe:[4711]>, [{iov_base=%s, iov_len=%d}], 1) = %d' % (
            strace_string(head), len(head), len(head))
        good = caller + [execve] + startup + [line, EXIT]
        self.assertEqual(system_calls.program_opens(good, "/usr/bin/pinpeek"), [])
        for label, call in [
                ("a path left unset", '7 openat(AT_FDCWD</tmp>, "", O_RDWR|O_NOCTTY) = -1 ENOENT (x)'),
                ("the name itself", '7 openat(AT_FDCWD</tmp>, "400", O_RDWR|O_NOCTTY) = 3</tmp/400>'),
                ("a device", '7 open("/dev/ttyAMA99", O_RDWR|O_NOCTTY) = -1 ENOENT (x)')]:
            with self.subTest(bad=label):
                self.assertEqual(len(system_calls.program_opens(
                    caller + [execve] + startup + [call, line, EXIT], "/usr/bin/pinpeek")), 1)

    def test_the_drivers_wait_lies_between_lock_and_status_read(self):
        tail = [CLOSE, REPORT, EXIT]
        placed = [
            ("between the lock and the read", [OPEN, LOCK, SLEEP, STATUS], []),
            ("no wait", [OPEN, LOCK, STATUS], []),
            ("another process's sleep", [OPEN, LOCK, STATUS, "8" + SLEEP[1:]], []),
            ("before the lock", [OPEN, SLEEP, LOCK, STATUS], [SLEEP]),
            ("after the read", [OPEN, LOCK, STATUS, SLEEP], [SLEEP]),
            ("no read", [OPEN, LOCK, SLEEP], [SLEEP]),
        ]
        for label, head, misplaced in placed:
            with self.subTest(wait=label):
                found = system_calls.misplaced_sleeps(head + tail, PORT)
                self.assertEqual([str(call.arguments) for call in found],
                                 [str(call.arguments) for call in strace_trace.parse_trace(misplaced)])


if __name__ == "__main__":
    sys.exit(run_unittests(sys.argv))
