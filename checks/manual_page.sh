#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The manual page formats with man and groff without a single warning, and
# mandoc's lint finds nothing in it; it fits an 80-column terminal, tables
# and examples too; given a version, its footer names it.
# Usage: manual_page.sh PAGE [VERSION] (PAGE roff, or gzip'd roff)
set -euo pipefail
source "$(dirname "$0")/../tests/missing_tool.sh"
page=$1
version=${2:-}
for tool in man groff mandoc; do
  if ! command -v "$tool" > /dev/null; then
    missing_tool "$tool is not installed"
  fi
done
if [[ $page == *.gz ]]; then
  plain=$(mktemp --suffix=.1)  # mandoc checks the section against the name
  trap 'rm -f "$plain"' EXIT
  gzip -dc "$page" > "$plain"
else
  plain=$page
fi
warnings=$( { LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings=all -l "$page" > /dev/null; } 2>&1 )
warnings+=$( { groff -t -man -ww -z -K utf8 "$plain"; } 2>&1 )
warnings+=$(mandoc -T lint -W all "$plain" 2>&1 || true)
if [ -n "$warnings" ]; then
  printf 'manual page warnings:\n%s\n' "$warnings"
  exit 1
fi
# As `MANWIDTH=80 man -l` shows it: no line wider than the terminal.
export LC_ALL=C.UTF-8  # so that ${#line} counts characters, not bytes
rendered=$(MANWIDTH=80 man -l "$page" 2>/dev/null)
too_wide=""
while IFS= read -r line; do
  if (( ${#line} > 80 )); then
    too_wide+="${#line} columns: $line"$'\n'
  fi
done <<< "$rendered"
if [ -n "$too_wide" ]; then
  printf 'manual page lines wider than 80 columns (MANWIDTH=80 man -l):\n%s\n' "$too_wide"
  exit 1
fi
if [ -n "$version" ]; then
  footer=$(grep '^\.TH ' "$plain")
  [[ $footer == *" \"pinpeek $version\" "* ]] || { echo "manual page footer: $footer, not pinpeek $version"; exit 1; }
fi
# It renders to something, and names every exit status.
rendered=$(groff -t -man -Tutf8 -K utf8 -P -cbou "$plain" 2>/dev/null)
for word in "pinpeek [comnr] [/n]" 254 255 "/dev/ttyUSB0" "iconv -f CP1252 -t UTF-8" errorlevel "MIT licence"; do
  grep -qF -- "$word" <<< "$rendered" || { echo "manual page lacks: $word"; exit 1; }
done
echo "manual page: formats cleanly"
