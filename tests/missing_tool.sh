# SPDX-License-Identifier: MIT
# Sourced by the shell tests: the rule of probe_support/skipping.py. A missing
# tool skips the test visibly (a "SKIPPED: reason" line and CTest's status
# 77), or fails it where the build requires every tool.
missing_tool() {
  echo "SKIPPED: $*"
  [ "${PINPEEK_REQUIRE_TOOLS:-0}" = 1 ] && exit 1
  exit 77
}
