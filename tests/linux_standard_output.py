#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""End-to-end tests of the Linux tool: the exit status holds whatever state
standard output is in (full, a broken pipe, closed, over RLIMIT_FSIZE),
and the line never reaches the port.

Usage: linux_standard_output.py PATH_TO_PINPEEK [--emulator QEMU] [unittest options]
"""

import os
import resource
import subprocess
import tempfile
from typing import Callable, NamedTuple, Optional

from pinpeek_harness.tool_runs import PinpeekTestCase, run_pinpeek, tool_test_main

class OutputState(NamedTuple):
    label: str
    stdout: int  # the descriptor the tool's standard output is
    close_fds: tuple = ()  # descriptors closed before exec
    before_exec: Optional[Callable[[], None]] = None  # called in the child last


class OutputRun(NamedTuple):
    arguments: list
    status: int


class StandardOutputFaults(PinpeekTestCase):
    """The exit status holds whatever state standard output is in, and the
    line meant for it never reaches the port."""

    def outputs(self):
        """Each state of standard output, as an OutputState."""
        full = open("/dev/full", "wb")
        self.addCleanup(full.close)
        reader, writer = os.pipe()
        os.close(reader)  # a reader that has gone away: EPIPE, SIGPIPE
        self.addCleanup(os.close, writer)
        limited = tempfile.TemporaryFile()
        self.addCleanup(limited.close)
        def file_size_limit():
            # Over it, a write raises SIGXFSZ, or fails with EFBIG where that is ignored.
            resource.setrlimit(resource.RLIMIT_FSIZE, (0, resource.RLIM_INFINITY))
        return [OutputState(label="full", stdout=full.fileno()),
                OutputState(label="broken pipe", stdout=writer),
                OutputState(label="closed", stdout=subprocess.DEVNULL, close_fds=(1,)),
                OutputState(label="all three closed", stdout=subprocess.DEVNULL, close_fds=(0, 1, 2)),
                OutputState(label="a file over RLIMIT_FSIZE", stdout=limited.fileno(),
                            before_exec=file_size_limit)]

    def test_exit_status_survives_the_output(self):
        runs = [OutputRun(arguments=["2"], status=254), OutputRun(arguments=["3"], status=255),
                OutputRun(arguments=["3", "/n"], status=255)]
        for arguments, status in runs:
            for label, stdout, close_fds, before_exec in self.outputs():
                with self.subTest(arguments=arguments, output=label):
                    run = run_pinpeek(arguments, {"ttyS1": self.port.path},
                                      stdout=stdout, close_fds=close_fds,
                                      before_exec=before_exec)
                    self.assertEqual(run.status, status)
                    self.assertPortUntouched()


if __name__ == "__main__":
    tool_test_main(__doc__)
