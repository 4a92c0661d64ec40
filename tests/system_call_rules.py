#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""The rules the system-call tests keep on the port's descriptor
(pinpeek_harness/system_calls.py), against good and bad hand-written traces:
each harmless change passes, each fault fails. Needs no tool and no binary.

Usage: system_call_rules.py [unittest options]
"""

import sys
import unittest

from pinpeek_harness import run_unittests
from pinpeek_harness import system_calls

PORT = "/dev/ttyS1"

# Hand-written traces of the calls on the port, in strace -f -y's form, for
# the rules' own test. Each good one must pass, each bad one must fail.
OPEN = '7 open("/dev/ttyS1", O_RDWR|O_NOCTTY|O_NONBLOCK|O_LARGEFILE) = 3</dev/ttyS1>'
LOCK = '7 flock(3</dev/ttyS1>, LOCK_EX|LOCK_NB) = 0'
STATUS = '7 ioctl(3</dev/ttyS1>, TIOCMGET, [TIOCM_DTR|TIOCM_RTS]) = 0'
QUEUE = '7 ioctl(3</dev/ttyS1>, TIOCOUTQ, [0]) = 0'
REPORT = ('7 writev(1<pipe:[4711]>, [{iov_base="CTS auf COM2: =", iov_len=15}, '
          '{iov_base="0\\r\\n", iov_len=3}], 2) = 18')
EXIT = '7 exit_group(0) = ?'
ALARM = ('7 rt_sigaction(SIGALRM, {sa_handler=0x401000, sa_mask=[], sa_flags=SA_RESTORER, '
         'sa_restorer=0x401100}, NULL, 8) = 0')
ARM = ('7 setitimer(ITIMER_REAL, {it_interval={tv_sec=0, tv_usec=2000}, '
       'it_value={tv_sec=0, tv_usec=2000}}, NULL) = 0')
CLOSE = '7 close(3</dev/ttyS1>) = 0'
DISARM = ('7 setitimer(ITIMER_REAL, {it_interval={tv_sec=0, tv_usec=0}, '
          'it_value={tv_sec=0, tv_usec=0}}, NULL) = 0')
TIMED_CLOSE = [ALARM, ARM, CLOSE, DISARM]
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
                '7 write(1<pipe:[4711]>, "Fehler beim Modemstatus\\r\\n", 25) = 25', EXIT]),
            ("closed with a timer", base[:4] + TIMED_CLOSE + base[4:]),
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
            ("the report in two writes", base[:4] + [
                '7 write(1<pipe:[4711]>, "CTS auf COM2: =", 15) = 15',
                '7 write(1<pipe:[4711]>, "0\\r\\n", 3) = 3', EXIT], "2 writes"),
        ]
        for label, trace in good:
            with self.subTest(good=label):
                self.assertEqual(system_calls.port_rule_faults(trace, PORT), [])
        for label, trace, fault in bad:
            with self.subTest(bad=label):
                faults = system_calls.port_rule_faults(trace, PORT)
                self.assertTrue(any(fault in text for text in faults), faults)

    def test_timed_close_rules(self):
        head, tail = [OPEN, LOCK, STATUS, QUEUE], [REPORT, EXIT]
        self.assertEqual(system_calls.timed_close_faults(head + TIMED_CLOSE + tail, PORT), [])
        self.assertEqual(system_calls.timed_close_faults(
            head + [ARM, ALARM, CLOSE.replace("= 0", "= -1 EINTR (Interrupted system call)"),
                    DISARM] + tail, PORT), [])
        bad = [
            ("no close", [ALARM, ARM, DISARM], "0 closes"),
            ("no timer", [ALARM, CLOSE], "no ITIMER_REAL"),
            ("armed after the close", [ALARM, CLOSE, ARM, DISARM], "no ITIMER_REAL"),
            ("disarmed before the close", [ALARM, ARM, DISARM, CLOSE], "no ITIMER_REAL"),
            ("never disarmed", [ALARM, ARM, CLOSE], "not disarmed"),
            ("a one-shot timer",
             [ALARM, ARM.replace("tv_usec=2000}, it_value", "tv_usec=0}, it_value"), CLOSE, DISARM],
             "no short interval timer"),
            ("a second's timer",
             [ALARM, ARM.replace("tv_sec=0, tv_usec=2000}}", "tv_sec=1, tv_usec=0}}"), CLOSE,
              DISARM],
             "no short interval timer"),
            ("SA_RESTART",
             [ALARM.replace("SA_RESTORER", "SA_RESTORER|SA_RESTART"), ARM, CLOSE, DISARM],
             "restarts the close"),
            ("SIGALRM's default action", [ALARM.replace("0x401000", "SIG_DFL"), ARM, CLOSE, DISARM],
             "not handled"),
            ("no handler", [ARM, CLOSE, DISARM], "no SIGALRM handler"),
        ]
        for label, middle, fault in bad:
            with self.subTest(bad=label):
                faults = system_calls.timed_close_faults(head + middle + tail, PORT)
                self.assertTrue(any(fault in text for text in faults), faults)

    def test_a_moved_descriptors_close_is_not_the_ports(self):
        moved = ['7 open("/dev/ttyS1", O_RDWR|O_NOCTTY|O_NONBLOCK) = 1</dev/ttyS1>',
                 '7 fcntl(1</dev/ttyS1>, F_DUPFD, 3) = 3</dev/ttyS1>', '7 close(1</dev/ttyS1>) = 0']
        self.assertEqual(system_calls.timed_close_faults(
            moved + [LOCK, STATUS, QUEUE] + TIMED_CLOSE + [REPORT, EXIT], PORT), [])
        self.assertEqual(system_calls.port_closes(moved + [LOCK, STATUS, REPORT, EXIT], PORT), [])

    def test_borrowed_alarm_state_rules(self):
        block = '7 rt_sigprocmask(SIG_BLOCK, [ALRM], [], 8) = 0'
        stop = ('7 setitimer(ITIMER_REAL, {it_interval={tv_sec=0, tv_usec=0}, '
                'it_value={tv_sec=0, tv_usec=0}}, {it_interval={tv_sec=0, tv_usec=0}, '
                'it_value={tv_sec=0, tv_usec=998000}}) = 0')
        unblock = '7 rt_sigprocmask(SIG_UNBLOCK, [ALRM], NULL, 8) = 0'
        own = '7 rt_sigprocmask(SIG_UNBLOCK, [RT_1 RT_2], NULL, 8) = 0'  # musl's, once
        def setmask(signals):
            return '7 rt_sigprocmask(SIG_SETMASK, [%s], NULL, 8) = 0' % signals
        restore = ('7 rt_sigaction(SIGALRM, {sa_handler=SIG_DFL, sa_mask=[], '
                   'sa_flags=SA_RESTORER, sa_restorer=0x401100}, NULL, 8) = 0')
        def timer(us):
            return ('7 setitimer(ITIMER_REAL, {it_interval={tv_sec=0, tv_usec=0}, '
                    'it_value={tv_sec=0, tv_usec=%d}}, NULL) = 0' % us)
        head, tail = [OPEN, LOCK, STATUS, QUEUE], [REPORT, EXIT]
        default = system_calls.AlarmState()
        blocked = system_calls.AlarmState(blocked=True)
        ignored = system_calls.AlarmState("SIG_IGN")
        armed = system_calls.AlarmState(timer_us=998000)
        def close(mask, after_action=()):
            return ([block, own, ALARM, stop, ARM, unblock, CLOSE, DISARM, setmask(mask), restore]
                    + list(after_action))
        # (label, the caller's state, the calls from the close's start, fault or None)
        cases = [
            ("as the tool does it", default, close(""), None),
            ("a blocked SIGALRM stays blocked", blocked, close("ALRM"), None),
            ("the caller's timer back", armed, close("", [timer(997000)]), None),
            ("an ignored SIGALRM", ignored, [c.replace("sa_handler=SIG_DFL", "sa_handler=SIG_IGN")
                                             for c in close("")], None),
            ("the action kept", default, close("")[:-1], "action at the write"),
            ("the ignored action lost", ignored, close(""), "action at the write"),
            ("blocked at the close", blocked,
             [c for c in close("ALRM") if c != unblock], "blocked at the close"),
            ("left unblocked", blocked, close(""), "unblocked at the write"),
            ("left blocked", default, close("ALRM"), "blocked at the write"),
            ("the caller's timer lost", armed, close(""), "is not back"),
            ("the caller's timer later", armed, close("", [timer(999000)]), "is not back"),
            ("the close's timer left running", default,
             [c for c in close("") if c != DISARM], "left armed"),
            ("given back after the write", default,
             close("")[:-2] + [REPORT, setmask(""), restore], "action at the write"),
        ]
        for label, inherited, middle, fault in cases:
            with self.subTest(label):
                faults = system_calls.borrowed_alarm_faults(head + middle + tail, PORT, inherited)
                if fault is None:
                    self.assertEqual(faults, [])
                else:
                    self.assertTrue(any(fault in text for text in faults), faults)

    def test_the_drivers_wait_lies_between_lock_and_status_read(self):
        tail = TIMED_CLOSE + [REPORT, EXIT]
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
                                 [str(call.arguments) for call in system_calls.parse_trace(misplaced)])


if __name__ == "__main__":
    sys.exit(run_unittests(sys.argv))
