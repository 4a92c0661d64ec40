#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""End-to-end tests of the caller's signal state across the Linux tool's
run: a caller (pinpeek_harness/signal_caller.cc) hands the tool a state
of its own at exec, as a shell or a supervisor would, and the tool's own
process changes no signal action, mask or timer of it, whatever the port's
close needs (a helper's, on a port whose driver sets a drain delay). A row
of CALLER_CASES is the caller's state and its expected outcome.

Usage: linux_caller_state.py PATH_TO_PINPEEK --caller PATH_TO_SIGNAL_CALLER [--emulator QEMU]
       [unittest options]
"""

import os
import shutil
import signal
import threading
import typing

from pinpeek_harness import system_calls
from pinpeek_harness.process_fixtures import (FullPipe, blocked_writer, result_of,
                                              run_concurrently, signal_bits, signal_masks)
from pinpeek_harness.tool_runs import (CLOSE_PORT_KINDS, TOOL, PinpeekTestCase, caller,
                                       port_run, status_read_succeeds, tool_test_main)


class CallerCase(typing.NamedTuple):
    """The caller's state at exec (see signal_caller.cc), a SIGALRM sent to
    the tool at a point of its run, and how the run ends. `alarm_at`:
    "close", strace sends it as the tool's process enters its close of the
    port; "write", the test sends it once /proc shows the write blocked
    (standard output is a full pipe). A run that `ends_by` a signal dies of
    it and writes nothing; otherwise it ends with status 0 and its line,
    once the test drains the pipe. One that `reaches_write` has its signal
    state read from /proc while its write blocks: the caller's, with
    `pending_at_write` pending besides, and on a drain-delay port
    `pending_from_helper` too: the tool's own, left by its helper's exit."""
    label: str
    ignored: tuple = ()
    blocked: tuple = ()
    pending: tuple = ()
    timer: typing.Optional[tuple] = None
    alarm_at: typing.Optional[str] = None
    ends_by: typing.Optional[int] = None
    reaches_write: bool = True
    pending_at_write: tuple = ()
    pending_from_helper: tuple = ()


ALRM = signal.SIGALRM
# A caller's timer that is still running when the tool ends: the trace
# shows the tool's process arm or disarm none (signal_state_faults).
HOUR = 3600
CALLER_CASES = [
    CallerCase("SIGALRM at its default"),
    CallerCase("SIGALRM ignored", ignored=(ALRM,)),
    CallerCase("SIGALRM blocked", blocked=(ALRM,)),
    CallerCase("SIGALRM blocked, one pending", blocked=(ALRM,), pending=(ALRM,)),
    CallerCase("signal 34 blocked, one pending", blocked=(34,), pending=(34,)),
    CallerCase("signal 35 blocked, one pending", blocked=(35,), pending=(35,)),
    CallerCase("signal 64 blocked, one pending", blocked=(64,), pending=(64,)),
    CallerCase("SIGCHLD ignored: children reaped by the kernel", ignored=(signal.SIGCHLD,)),
    CallerCase("SIGCHLD blocked: the helper's exit leaves one pending, the tool's own",
               blocked=(signal.SIGCHLD,), pending_from_helper=(signal.SIGCHLD,)),
    CallerCase("ITIMER_REAL armed for an hour", timer=(HOUR, 0)),
    CallerCase("ITIMER_REAL armed for an hour, every hour", timer=(HOUR, HOUR)),
    CallerCase("SIGALRM during the close", alarm_at="close", ends_by=ALRM, reaches_write=False),
    CallerCase("SIGALRM blocked, one sent during the close", blocked=(ALRM,), alarm_at="close",
               pending_at_write=(ALRM,)),
    CallerCase("SIGALRM during the blocked write", alarm_at="write", ends_by=ALRM),
]


def caller_case_run(case_and_kind):
    """One row of the caller table on one port kind, in a process of its
    own: what the run gave and what /proc showed at its blocked write."""
    case, kind = case_and_kind
    # The process blocked in the write: the tool, or qemu running it.
    binary = os.path.realpath(shutil.which(TOOL.emulator[0]) if TOOL.emulator else TOOL.binary)
    starter = caller(case.ignored, case.blocked, case.pending, case.timer)
    tamper = list(status_read_succeeds(0))
    if case.alarm_at == "close":
        # The first close of the port in each process: the tool's own (a
        # helper's, which handles SIGALRM, gets one too).
        tamper += ["-P", kind.path, "-e", "inject=close:signal=SIGALRM:when=1"]
    pipe = FullPipe()
    seen = {"masks": None}
    def at_the_write():
        pid, masks = blocked_writer(binary, os.getpid())
        # qemu-user keeps the guest's signal state itself.
        if not TOOL.emulator:
            seen["masks"] = masks
        if case.alarm_at == "write" and pid:
            os.kill(pid, ALRM)
        elif not case.ends_by:
            pipe.read_filler()
    reader = None
    if case.reaches_write:
        reader = threading.Thread(target=at_the_write)
        reader.start()
    try:
        run, trace, port_bytes, settings_kept = port_run(kind, [kind.argument], tamper,
                                                         caller=starter, stdout=pipe.writer,
                                                         timeout=30)
        if reader:
            reader.join()
        output = pipe.bytes_after_filler()
    finally:
        pipe.close()
    # The trace is read here, in the row's own process. Where strace sends
    # the signal, it traces the port's calls alone (-P), and those rows
    # look at the status, the bytes and /proc alone.
    traced = case.alarm_at != "close"
    return {"status": run.status, "output": output, "stderr": run.stderr, "trace": trace,
            "masks": seen["masks"], "port": (port_bytes, settings_kept),
            "close": system_calls.close_faults(trace, kind.path, kind.helper,
                                               timer_only=bool(TOOL.emulator)) if traced else [],
            "signal state": system_calls.signal_state_faults(
                trace, kind.path, timers_only=bool(TOOL.emulator)) if traced else []}


class CallerState(PinpeekTestCase):
    """The rows of CALLER_CASES, each on both port kinds of the close
    tests, side by side, each in a process of its own."""

    def test_the_callers_signals_and_timers_are_never_touched(self):
        # The rows are the caller's state at exec, each on both port kinds.
        # At the blocked write the tool's masks are the caller's (what it
        # ignores, plus SIGPIPE and SIGXFSZ, which the tool ignores for its
        # write; with what the row names pending besides); no signal is
        # caught. The trace shows the tool's
        # own process change no action but those two, no mask for good,
        # no timer.
        rows = [(case, kind) for case in CALLER_CASES for kind in CLOSE_PORT_KINDS]
        for (case, kind), outcome in zip(rows, run_concurrently(caller_case_run, rows)):
            with self.subTest(caller=case.label, port=kind.label):
                seen = result_of(self, outcome)
                trace = "\n".join(seen["trace"])
                if case.ends_by:
                    expected = (-case.ends_by, b"")
                else:
                    expected = (0, kind.line(False))
                self.assertEqual((seen["status"], seen["output"]), expected, seen["stderr"])
                self.assertEqual(seen["port"], (b"", True))
                self.assertEqual(seen["close"], [], trace)
                self.assertEqual(seen["signal state"], [], trace)
                if case.reaches_write and not TOOL.emulator:
                    handed_over = signal_masks(seen["stderr"].decode())
                    pending = case.pending_at_write + (case.pending_from_helper if kind.helper
                                                       else ())
                    self.assertEqual(seen["masks"], {
                        "blocked": handed_over["blocked"],
                        "pending": handed_over["pending"] | signal_bits(*pending),
                        "ignored": handed_over["ignored"] | signal_bits(signal.SIGPIPE,
                                                                          signal.SIGXFSZ),
                        "caught": 0})


if __name__ == "__main__":
    tool_test_main(__doc__)
