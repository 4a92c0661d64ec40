# SPDX-License-Identifier: MIT
"""The harness that the tests, the lab and the benchmark share, imported by
its name (CMake puts harness/ on every test's PYTHONPATH, and scripts/demo
and bench/run on their own), one concern a module:

  sandbox       the sandbox (namespaces) and the private /dev, away from the
                machine's own serial ports
  skipping      the one rule for a missing tool: skip visibly, or fail
  endings       the tool's endings, from the one table endings.txt: each
                status, its exact line, /n, how a pty run meets it
  pty_port      pseudo-terminals that stand in for serial ports
  strace_trace  a strace -f trace read into calls, each with its entry and exit
  system_calls  the rules on the port's descriptor, its close and the
                signal state, checked on such a trace
  tool_runs     the Linux tool run in a private /dev, traced, tampered with
                (strace), on a port kind; the end-to-end scripts' main()
  process_fixtures  a full pipe, the process blocked in its write (/proc),
                signal masks, a table's rows run side by side
  signal_caller.cc  a caller that hands the tool a signal state at exec
  caller_setup  a caller that hands the tool descriptors, a descriptor
                limit and a /proc/self/status of its own at exec
  wine          Wine in the sandbox, COM ports mapped explicitly
  checkout_files  the files of the project's tree (git's list, or a walk)
  command_line  a test script's own arguments, taken before unittest's
  generated_parts  the parts of BENCHMARKS.md that a run writes

The names below are the package's surface.
"""

from .checkout_files import tracked_files, walked_files
from .command_line import checkout_argument, run_checks, take_argument
from .endings import ENDINGS, STATUS_READ_FAILED_LINE, cts_line, ending, open_failed_line
from .pty_port import PseudoTerminal
from .sandbox import (enter_sandbox, make_private_dev, mount, mount_tmpfs, other_users_exist,
                      place_node, run_sandboxed, unshare_mounts)
from .skipping import (exit_missing, missing_status, require, run_unittests, skip_part,
                       tools_required)

__all__ = ["ENDINGS", "STATUS_READ_FAILED_LINE", "ending", "cts_line", "open_failed_line", "PseudoTerminal",
           "enter_sandbox", "make_private_dev", "mount",
           "mount_tmpfs", "other_users_exist", "place_node", "run_sandboxed",
           "unshare_mounts", "exit_missing", "missing_status", "require", "run_unittests",
           "skip_part", "checkout_argument", "run_checks", "take_argument", "tools_required", "tracked_files", "walked_files"]
