#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Two clean builds of the same sources with the release presets, from two
# checkouts at different paths (the second with a space, an apostrophe and
# "com" in it), must give byte-identical artifacts: the Linux binaries for
# amd64, arm64 and 32-bit ARM, pinpeek.exe, the Debian packages (the 32-bit
# program's armhf and armel ones among them) and the Windows zip.
# Usage: reproducible_build.sh SOURCE_DIR VERSION
set -euo pipefail
source "$(dirname "$0")/missing_tool.sh"
source_dir=$(cd "$1" && pwd)
version=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git -C "$source_dir" log -1 --format=%ct 2>/dev/null || echo 1767225600)}

for compiler in i686-w64-mingw32-g++-win32 aarch64-linux-gnu-g++ arm-linux-gnueabi-g++; do
  command -v "$compiler" > /dev/null || missing_tool "no $compiler"
done

command -v git > /dev/null || missing_tool "no git: the builds copy the files git tracks"
git -C "$source_dir" rev-parse --show-toplevel > /dev/null 2>&1 \
  || missing_tool "$source_dir is no git checkout: the builds copy the files git tracks"

# copy_tracked_files DESTINATION: the files git tracks, as they are in the
# checkout now (a tracked file deleted but not committed is left out); no
# build tree, and no other untracked file or folder.
copy_tracked_files() {
  local destination=$1 name
  mkdir -p "$destination"
  while IFS= read -r -d '' name; do
    if [ -f "$source_dir/$name" ]; then
      (cd "$source_dir" && cp --parents -P -t "$destination" -- "$name")
    fi
  done < <(git -C "$source_dir" -c safe.directory='*' ls-files -z)
}

# Each preset with the package its generator makes.
presets=(release:DEB release-arm64:DEB release-arm32:DEB release-windows:ZIP)
build_once() {
  local checkout=$1 preset generator
  copy_tracked_files "$checkout"
  for entry in "${presets[@]}"; do
    preset=${entry%%:*}
    generator=${entry#*:}
    (cd "$checkout" && cmake --preset "$preset" > /dev/null && cmake --build --preset "$preset" -j "$(nproc)" > /dev/null)
    (cd "$checkout/build/$preset" && cpack -G "$generator" > /dev/null)
  done
  # The 32-bit program's second package, from the same tree.
  (cd "$checkout/build/release-arm32" && cpack -G DEB -D CPACK_DEBIAN_PACKAGE_ARCHITECTURE=armel > /dev/null)
}

first="$work/first/pinpeek"
second="$work/second/it's a com checkout/pinpeek"
build_once "$first"
build_once "$second"

status=0
architecture=$(dpkg --print-architecture)
for artifact in release/pinpeek release-arm64/pinpeek release-arm32/pinpeek release-windows/pinpeek.exe \
    "release/pinpeek_${version}_$architecture.deb" "release-arm64/pinpeek_${version}_arm64.deb" \
    "release-arm32/pinpeek_${version}_armhf.deb" "release-arm32/pinpeek_${version}_armel.deb" \
    "release-windows/pinpeek-$version-win32.zip"; do
  one=$(sha256sum < "$first/build/$artifact" | cut -d' ' -f1)
  two=$(sha256sum < "$second/build/$artifact" | cut -d' ' -f1)
  if [ "$one" = "$two" ]; then
    echo "same     $artifact $one"
  else
    echo "DIFFERS  $artifact $one $two"
    status=1
  fi
done
exit $status
