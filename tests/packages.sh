#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The install rules and the packages: cmake --install lays out bin/ and
# share/ with nothing Debian's; the Debian package holds Debian's files (and
# the lintian override exactly when the binary is static), installs, works
# and removes cleanly (into a private dpkg root, so the machine's own system
# is not touched); the Windows zip, where the build made pinpeek.exe, holds
# it, its two readmes, the manual (the manual page's web copy) and the licence.
# Each ships the wiring picture beside its documents, every relative link
# of an installed document resolves inside the unpacked package
# (package_links.py), and the documents read as installed: the README names
# the licence's file there, the manual's copy keeps no note for the sources
# (installed_documents.py); the installed manual page carries the version.
# Usage: packages.sh SOURCE_DIR BUILD_DIR VERSION [WIN32_BUILD_DIR]
# For a build of another architecture, PINPEEK_EMULATOR names the qemu-user
# program that runs its binary and PINPEEK_DEBIAN_ARCHITECTURE the package's
# architecture (one of those its tree makes: arm32's makes armhf and armel).
set -euo pipefail
source "$(dirname "$0")/missing_tool.sh"
source_dir=$1
build_dir=$2
version=$3
win32_dir=${4:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
# set -e alone would end the script without saying which step failed.
trap 'fail "line $LINENO: $BASH_COMMAND"' ERR
# dpkg runs ldconfig and start-stop-daemon from the sbin directories, which
# an ordinary user's PATH may lack.
export PATH=$PATH:/usr/local/sbin:/usr/sbin:/sbin
python=${PINPEEK_PYTHON:-python3}
# The open failure's line for COM500, from the table of endings (the harness).
expected_line=$("$python" -c 'import sys, pinpeek_harness; sys.stdout.buffer.write(pinpeek_harness.open_failed_line(b"COM500:"))' | od -An -tx1)
links() {
  "$python" "$source_dir/tests/package_links.py" "$1" || fail "$2: a link leads out of the package"
  "$python" "$source_dir/tests/installed_documents.py" "$1" || fail "$2: a document does not read as installed"
}

echo "cmake --install"
cmake --install "$build_dir" --prefix "$work/prefix" > /dev/null
[ -x "$work/prefix/bin/pinpeek" ] || fail "no bin/pinpeek"
cmp "$build_dir/pinpeek" "$work/prefix/bin/pinpeek" || fail "installed binary differs"
installed=$(cd "$work/prefix" && find . -type f | sort)
want=$(printf '%s\n' ./bin/pinpeek ./share/doc/pinpeek/LICENSE ./share/doc/pinpeek/MANUAL.md \
  ./share/doc/pinpeek/README.md ./share/doc/pinpeek/wiring.svg ./share/man/man1/pinpeek.1.gz | sort)
[ "$installed" = "$want" ] || fail "cmake --install laid out: $installed"
cmp "$source_dir/doc/wiring.svg" "$work/prefix/share/doc/pinpeek/wiring.svg" || fail "installed wiring.svg differs"
links "$work/prefix" "cmake --install"
# The footer's version, from project(); the sources' page carries none.
footer=$(gzip -dc "$work/prefix/share/man/man1/pinpeek.1.gz" | grep '^\.TH ')
[[ $footer == *" \"pinpeek $version\" "* ]] || fail "the installed page's footer: $footer"

echo "Debian package"
export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git -C "$source_dir" log -1 --format=%ct 2>/dev/null || echo 1767225600)}
# Made in a folder of this test's own: two architectures' tests of one tree
# may run side by side.
cpack_options=()
if [ -n "${PINPEEK_DEBIAN_ARCHITECTURE:-}" ]; then
  architecture=$PINPEEK_DEBIAN_ARCHITECTURE
  cpack_options=(-D "CPACK_DEBIAN_PACKAGE_ARCHITECTURE=$architecture")
else
  architecture=$(dpkg --print-architecture)
fi
cpack -G DEB --config "$build_dir/CPackConfig.cmake" -B "$work/packages" "${cpack_options[@]}" > /dev/null
deb=$work/packages/pinpeek_${version}_${architecture}.deb
[ -f "$deb" ] || fail "no $deb"
listing=$(dpkg-deb -c "$deb" | awk '{print $6}' | sort)
want=(./usr/ ./usr/bin/ ./usr/bin/pinpeek ./usr/share/ ./usr/share/doc/ ./usr/share/doc/pinpeek/
  ./usr/share/doc/pinpeek/MANUAL.md ./usr/share/doc/pinpeek/README.md ./usr/share/doc/pinpeek/changelog.gz
  ./usr/share/doc/pinpeek/copyright ./usr/share/doc/pinpeek/wiring.svg ./usr/share/man/ ./usr/share/man/man1/
  ./usr/share/man/man1/pinpeek.1.gz)
# The override says that the binary is static on purpose: only a static one needs it.
if readelf -d "$build_dir/pinpeek" | grep -q "no dynamic section"; then
  want+=(./usr/share/lintian/ ./usr/share/lintian/overrides/ ./usr/share/lintian/overrides/pinpeek)
fi
[ "$listing" = "$(printf '%s\n' "${want[@]}" | sort)" ] || fail "package holds: $listing"
dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./control > "$work/control"
grep -qx "Architecture: $architecture" "$work/control" || fail "control: $(cat "$work/control")"
grep -qx "Version: $version" "$work/control" || fail "control: $(cat "$work/control")"
dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/share/doc/pinpeek/changelog.gz | gzip -dc | sed -n 1p \
  | grep -qF "pinpeek ($version) " || fail "the changelog's first entry is not $version"
dpkg-deb -x "$deb" "$work/unpacked"
cmp "$source_dir/doc/wiring.svg" "$work/unpacked/usr/share/doc/pinpeek/wiring.svg" || fail "packaged wiring.svg differs"
links "$work/unpacked" "Debian package"

root="$work/root"
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
touch "$root/var/lib/dpkg/status"
dpkg_root=(dpkg --root="$root" --force-not-root --force-script-chrootless --force-architecture --force-depends
           --log=/dev/null)
emulator=()
[ -n "${PINPEEK_EMULATOR:-}" ] && emulator=("$PINPEEK_EMULATOR")
"${dpkg_root[@]}" -i "$deb" > /dev/null
[ "$("${dpkg_root[@]}" -s pinpeek | grep '^Status:')" = "Status: install ok installed" ] \
  || fail "not installed"
# COM500 is outside the name table: no device is ever touched.
status=0
got=$("${emulator[@]}" "$root/usr/bin/pinpeek" 500 | od -An -tx1) || status=$?
[ "$status" = 255 ] || fail "installed pinpeek 500 ended with $status"
[ "$got" = "$expected_line" ] || fail "installed pinpeek 500 wrote $got"
bash "$source_dir/checks/manual_page.sh" "$root/usr/share/man/man1/pinpeek.1.gz" > /dev/null \
  || fail "installed manual page"
"${dpkg_root[@]}" -r pinpeek > /dev/null
left=$(find "$root" -path "$root/var" -prune -o -mindepth 1 -print)
[ -z "$left" ] || fail "left after removal: $left"

if [ -n "$win32_dir" ]; then
  echo "Windows zip"
  cpack -G ZIP --config "$win32_dir/CPackConfig.cmake" -B "$work/zip" > /dev/null
  folder=pinpeek-$version-win32
  zip="$work/zip/$folder.zip"
  names=$(python3 -c 'import sys, zipfile; print("\n".join(sorted(zipfile.ZipFile(sys.argv[1]).namelist())))' "$zip")
  want=$(printf '%s\n' "$folder/LICENSE" "$folder/LIESMICH.txt" "$folder/MANUAL.md" "$folder/README.txt" \
    "$folder/pinpeek.exe" "$folder/wiring.svg")
  [ "$names" = "$want" ] || fail "zip holds: $names"
  "$python" -m zipfile -e "$zip" "$work/unzipped"
  for file in pinpeek.exe LICENSE MANUAL.md wiring.svg; do
    case $file in
      pinpeek.exe) original=$win32_dir/pinpeek.exe ;;
      LICENSE) original=$source_dir/LICENSE ;;
      MANUAL.md) original=$win32_dir/packaging/MANUAL.md ;;
      wiring.svg) original=$source_dir/doc/wiring.svg ;;
    esac
    cmp "$work/unzipped/$folder/$file" "$original" || fail "zipped $file differs"
  done
  links "$work/unzipped" "Windows zip"
fi
echo "packages: fine"
