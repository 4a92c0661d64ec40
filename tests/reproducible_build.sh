#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Two clean builds of the same sources, from two checkouts at different paths
# (the second with a space, an apostrophe and "com" in it), must give
# byte-identical artifacts: the Linux binaries for amd64, arm64 and armhf,
# pinpeek.exe, the three Debian packages and the Windows zip.
# Usage: reproducible_build.sh SOURCE_DIR
set -euo pipefail
source "$(dirname "$0")/missing_tool.sh"
source_dir=$(cd "$1" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git -C "$source_dir" log -1 --format=%ct 2>/dev/null || echo 1767225600)}

for compiler in i686-w64-mingw32-g++-win32 aarch64-linux-gnu-g++ arm-linux-gnueabihf-g++; do
  command -v "$compiler" > /dev/null || missing_tool "no $compiler"
done

build_once() {
  local checkout=$1
  mkdir -p "$checkout"
  # The files of the checkout as they are (tracked and untracked alike), no build trees.
  (cd "$source_dir" && { git ls-files -co --exclude-standard -z 2>/dev/null \
                         || find . -type f -not -path './build*' -print0; } \
                      | xargs -0 cp --parents -t "$checkout")
  cmake -S "$checkout" -B "$checkout/out" -DCMAKE_BUILD_TYPE=MinSizeRel -DPINPEEK_WINDOWS=ON \
    -DPINPEEK_ARM=ON > /dev/null
  cmake --build "$checkout/out" -j "$(nproc)" > /dev/null
  (cd "$checkout/out" && cpack -G DEB > /dev/null)
  (cd "$checkout/out/arm64" && cpack -G DEB > /dev/null)
  (cd "$checkout/out/armhf" && cpack -G DEB > /dev/null)
  (cd "$checkout/out/win32" && cpack -G ZIP > /dev/null)
}

first="$work/first/pinpeek"
second="$work/second/it's a com checkout/pinpeek"
build_once "$first"
build_once "$second"

status=0
deb=$(cd "$first/out" && ls pinpeek_*.deb)
for artifact in pinpeek arm64/pinpeek armhf/pinpeek win32/pinpeek.exe "$deb" \
    arm64/pinpeek_1.0.0.0_arm64.deb armhf/pinpeek_1.0.0.0_armhf.deb win32/pinpeek-1.0.0.0-win32.zip; do
  one=$(sha256sum < "$first/out/$artifact" | cut -d' ' -f1)
  two=$(sha256sum < "$second/out/$artifact" | cut -d' ' -f1)
  if [ "$one" = "$two" ]; then
    echo "same     $artifact $one"
  else
    echo "DIFFERS  $artifact $one $two"
    status=1
  fi
done
exit $status
