#!/usr/bin/env bash
# The install rules and the packages: cmake --install lays out bin/ and
# share/man/man1/; the Debian package installs, works and removes cleanly
# (into a private dpkg root, so the machine's own system is not touched) and
# passes lintian; the Windows zip holds pinpeek.exe and its two readmes.
# Usage: packages.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
source_dir=$1
build_dir=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
expected_line=$(printf 'Kann Comport COM300: nicht \xf6ffnen\r\n' | od -An -tx1)

echo "cmake --install"
cmake --install "$build_dir" --prefix "$work/prefix" > /dev/null
[ -x "$work/prefix/bin/pinpeek" ] || fail "no bin/pinpeek"
[ -f "$work/prefix/share/man/man1/pinpeek.1.gz" ] || fail "no share/man/man1/pinpeek.1.gz"
cmp "$build_dir/pinpeek" "$work/prefix/bin/pinpeek" || fail "installed binary differs"

echo "Debian package"
export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git -C "$source_dir" log -1 --format=%ct 2>/dev/null || echo 1767225600)}
(cd "$build_dir" && cpack -G DEB > /dev/null)
deb=$(ls "$build_dir"/pinpeek_*_amd64.deb)
listing=$(dpkg-deb -c "$deb" | awk '{print $6}' | sort)
want=$(printf '%s\n' ./usr/ ./usr/bin/ ./usr/bin/pinpeek ./usr/share/ ./usr/share/doc/ \
  ./usr/share/doc/pinpeek/ ./usr/share/doc/pinpeek/changelog.gz ./usr/share/doc/pinpeek/copyright \
  ./usr/share/lintian/ ./usr/share/lintian/overrides/ ./usr/share/lintian/overrides/pinpeek \
  ./usr/share/man/ ./usr/share/man/man1/ ./usr/share/man/man1/pinpeek.1.gz | sort)
[ "$listing" = "$want" ] || fail "package holds: $listing"

root="$work/root"
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
touch "$root/var/lib/dpkg/status"
dpkg_root=(dpkg --root="$root" --force-not-root --force-script-chrootless --log=/dev/null)
"${dpkg_root[@]}" -i "$deb" > /dev/null
[ "$("${dpkg_root[@]}" -s pinpeek | grep '^Status:')" = "Status: install ok installed" ] \
  || fail "not installed"
status=0
got=$("$root/usr/bin/pinpeek" 300 | od -An -tx1) || status=$?
[ "$status" = 255 ] || fail "installed pinpeek 300 ended with $status"
[ "$got" = "$expected_line" ] || fail "installed pinpeek 300 wrote $got"
bash "$source_dir/tests/manual_page.sh" "$root/usr/share/man/man1/pinpeek.1.gz" > /dev/null \
  || fail "installed manual page"
"${dpkg_root[@]}" -r pinpeek > /dev/null
left=$(find "$root" -path "$root/var" -prune -o -mindepth 1 -print)
[ -z "$left" ] || fail "left after removal: $left"

if command -v lintian > /dev/null; then
  report=$(lintian --tag-display-limit 0 "$deb" 2>&1 || true)
  [ -n "$report" ] && printf 'lintian:\n%s\n' "$report"
  grep -q '^E: ' <<< "$report" && fail "lintian errors"
elif [ "${CI:-}" = "true" ]; then
  fail "lintian is required in CI"
else
  echo "SKIPPED lintian: not installed"
fi

if [ -f "$build_dir/win32/pinpeek.exe" ]; then
  echo "Windows zip"
  (cd "$build_dir/win32" && cpack -G ZIP > /dev/null)
  zip=$(ls "$build_dir"/win32/pinpeek-*-win32.zip)
  names=$(/usr/bin/python3 -c 'import sys, zipfile; print("\n".join(sorted(zipfile.ZipFile(sys.argv[1]).namelist())))' "$zip")
  want=$(printf '%s\n' pinpeek-1.0.0.0-win32/LIESMICH.txt pinpeek-1.0.0.0-win32/README.txt \
    pinpeek-1.0.0.0-win32/pinpeek.exe)
  [ "$names" = "$want" ] || fail "zip holds: $names"
  /usr/bin/python3 -c 'import sys, zipfile; sys.stdout.buffer.write(zipfile.ZipFile(sys.argv[1]).read("pinpeek-1.0.0.0-win32/pinpeek.exe"))' "$zip" \
    | cmp - "$build_dir/win32/pinpeek.exe" || fail "zipped pinpeek.exe differs"
elif [ "${CI:-}" = "true" ]; then
  fail "no Windows build to package"
fi
echo "packages: fine"
