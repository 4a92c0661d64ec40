# SPDX-License-Identifier: MIT
# Sourced by the shell tests. A missing tool skips the test visibly (CTest's
# status 77), or fails it where the build requires every tool.
missing_tool() {
  echo "SKIPPED: $*"
  [ "${PINPEEK_REQUIRE_TOOLS:-0}" = 1 ] && exit 1
  exit 77
}
