# SPDX-License-Identifier: MIT
"""The lab's checks of itself, which boot nothing: the guest's /init kept
clean by shellcheck, and the modes and kinds of line that lab.py, the rig
and guest_init.sh each name, the same in all."""

import re
import shutil
import subprocess

from failures import Failed
from guest import Missing
from guest_catalogue import MODES
from line_kinds import LINE_KINDS
from mode_boot import GUEST_INIT


def check_init():
    """shellcheck on the guest's /init."""
    if shutil.which("shellcheck") is None:
        raise Missing("shellcheck is not installed (shellcheck)")
    result = subprocess.run(["shellcheck", GUEST_INIT], capture_output=True, text=True)
    if result.returncode != 0:
        raise Failed("shellcheck found problems in %s:" % GUEST_INIT, result.stdout.splitlines())
    print("lab: shellcheck passes %s" % GUEST_INIT)
    return 0


def check_modes(rig):
    """The rig's modes (`rig --list-modes`, which touches nothing) are MODES."""
    result = subprocess.run([rig, "--list-modes"], capture_output=True, text=True, timeout=30)
    if result.returncode != 0:
        raise Failed("%s --list-modes ended %d" % (rig, result.returncode),
                     (result.stdout + result.stderr).splitlines())
    rig_modes = result.stdout.split()
    only_rig = sorted(set(rig_modes) - set(MODES))
    only_lab = sorted(set(MODES) - set(rig_modes))
    if only_rig or only_lab or len(rig_modes) != len(set(rig_modes)):
        raise Failed("the rig's modes (lab/rig/rig_main.cc) and lab.py's MODES (lab/host/guest_catalogue.py) differ:",
                     ["only the rig's: %s" % " ".join(only_rig or ["-"]),
                      "only lab.py's: %s" % " ".join(only_lab or ["-"]),
                      "the rig's, as listed: %s" % " ".join(rig_modes)])
    print("lab: the rig and lab.py name the same %d modes: %s" % (len(MODES), " ".join(sorted(MODES))))
    return 0


def check_line_kinds(rig):
    """The rig's kinds of line (`rig --list-line-kinds`, which touches
    nothing: lab_report.h's table) are LINE_KINDS, and guest_init.sh prints
    each kind the table gives it and no other."""
    result = subprocess.run([rig, "--list-line-kinds"], capture_output=True, text=True, timeout=30)
    if result.returncode != 0:
        raise Failed("%s --list-line-kinds ended %d" % (rig, result.returncode),
                     (result.stdout + result.stderr).splitlines())
    rig_kinds = dict(line.split("\t") for line in result.stdout.splitlines())
    init_kinds = [kind for kind, printed_by in rig_kinds.items() if "guest_init.sh" in printed_by.split()]
    with open(GUEST_INIT) as f:
        init_prints = set(re.findall(r'echo "(DEMO|LAB [A-Z]+)\b', f.read()))
    problems = []
    if sorted(rig_kinds) != sorted(LINE_KINDS):
        problems.append("the rig's (lab/lab_report.h): %s; lab.py's (lab/line_kinds.py): %s"
                        % (", ".join(sorted(rig_kinds)), ", ".join(sorted(LINE_KINDS))))
    if init_prints != set(init_kinds):
        problems.append("guest_init.sh prints %s; lab/lab_report.h gives it %s"
                        % (", ".join(sorted(init_prints)), ", ".join(sorted(init_kinds))))
    if problems:
        raise Failed("the kinds of line that cross the guest boundary differ:", problems)
    print("lab: the rig, lab.py and guest_init.sh name the same %d kinds of line" % len(LINE_KINDS))
    return 0
