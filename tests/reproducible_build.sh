#!/usr/bin/env bash
# Two clean builds of the same sources, from two checkouts at different paths,
# must give byte-identical artifacts: the Linux binary, pinpeek.exe, the
# Debian package and the Windows zip.
# Usage: reproducible_build.sh SOURCE_DIR
set -euo pipefail
source_dir=$(cd "$1" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git -C "$source_dir" log -1 --format=%ct 2>/dev/null || echo 1767225600)}

if ! command -v i686-w64-mingw32-g++-win32 > /dev/null; then
  echo "SKIPPED: no mingw-w64 cross compiler"
  [ "${CI:-}" = "true" ] && exit 1
  exit 77
fi

build_once() {
  local checkout=$1
  mkdir -p "$checkout"
  # The files of the checkout as they are (tracked and untracked alike), no build trees.
  (cd "$source_dir" && git ls-files -co --exclude-standard -z 2>/dev/null || find . -type f -not -path './build*' -print0) \
    | (cd "$source_dir" && xargs -0 cp --parents -t "$checkout")
  cmake -S "$checkout" -B "$checkout/out" -DCMAKE_BUILD_TYPE=MinSizeRel -DPINPEEK_TESTS=OFF \
    -DPINPEEK_SANITIZED_SUITE=OFF > /dev/null
  cmake --build "$checkout/out" -j "$(nproc)" > /dev/null
  (cd "$checkout/out" && cpack -G DEB > /dev/null)
  (cd "$checkout/out/win32" && cpack -G ZIP > /dev/null)
}

build_once "$work/first/pinpeek"
build_once "$work/second/a-longer-checkout-path"

status=0
for artifact in pinpeek win32/pinpeek.exe pinpeek_1.0.0.0_amd64.deb win32/pinpeek-1.0.0.0-win32.zip; do
  first=$(sha256sum < "$work/first/pinpeek/out/$artifact" | cut -d' ' -f1)
  second=$(sha256sum < "$work/second/a-longer-checkout-path/out/$artifact" | cut -d' ' -f1)
  if [ "$first" = "$second" ]; then
    echo "same     $artifact $first"
  else
    echo "DIFFERS  $artifact $first $second"
    status=1
  fi
done
exit $status
