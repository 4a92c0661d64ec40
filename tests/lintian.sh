#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# lintian finds no error or warning in the Debian package the build makes
# (of the Debian architecture given, where its tree makes more than one),
# or in the package given.
# Usage: lintian.sh SOURCE_DIR BUILD_DIR|PACKAGE.deb [ARCHITECTURE]
set -euo pipefail
source "$(dirname "$0")/missing_tool.sh"
source_dir=$1
build_dir=$2
architecture=${3:-}
command -v lintian > /dev/null || missing_tool "lintian is not installed"
export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git -C "$source_dir" log -1 --format=%ct 2>/dev/null || echo 1767225600)}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
if [[ $build_dir == *.deb ]]; then
  debs=("$build_dir")
else
  # A package of its own, so that this test and the packages test never share a file.
  cpack_options=()
  [ -n "$architecture" ] && cpack_options=(-D "CPACK_DEBIAN_PACKAGE_ARCHITECTURE=$architecture")
  cpack -G DEB --config "$build_dir/CPackConfig.cmake" -B "$work" "${cpack_options[@]}" > /dev/null
  debs=("$work"/pinpeek_*.deb)
fi
report=$(lintian --tag-display-limit 0 "${debs[0]}" 2>&1 || true)
if [ -n "$report" ]; then
  printf 'lintian:\n%s\n' "$report"
fi
if grep -q '^[EW]: ' <<< "$report"; then
  echo "FAIL: lintian reports errors or warnings"
  exit 1
fi
echo "lintian: clean"
