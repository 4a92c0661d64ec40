# SPDX-License-Identifier: MIT
# Sourced by the shell tests and checks: `missing_tool REASON` ends the test by the one
# skip rule, harness/pinpeek_harness/skipping.py (a "SKIPPED: reason" line,
# then CTest's status 77, or 1 where the build requires every tool). The
# interpreter is the one CMake found (PINPEEK_PYTHON, set for every test),
# else python3.
missing_tool() {
  "${PINPEEK_PYTHON:-python3}" "$(dirname "${BASH_SOURCE[0]}")/../harness/pinpeek_harness/skipping.py" "$*"
  exit $?
}
