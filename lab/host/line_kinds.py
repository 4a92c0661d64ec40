# SPDX-License-Identifier: MIT
"""The kinds of line that cross the guest boundary on its console, as the
lab reads them. Their one home is lab/lab_report.h; the self-check
`check-line-kinds` (self_checks.py) holds these and the lines guest_init.sh
prints against the rig's table."""

LAB_BOOTED = "LAB BOOTED"
LAB_CASES = "LAB CASES"
LAB_PASS = "LAB PASS"
LAB_FAIL = "LAB FAIL"
LAB_NOTE = "LAB NOTE"
LAB_ERROR = "LAB ERROR"
LAB_RESULT = "LAB RESULT"
LAB_EXIT = "LAB EXIT"
DEMO = "DEMO"
LINE_KINDS = [LAB_BOOTED, LAB_CASES, LAB_PASS, LAB_FAIL, LAB_NOTE, LAB_ERROR, LAB_RESULT, LAB_EXIT, DEMO]
