#!/bin/sh
# The manual page made from a program's --help: a section for each heading of the help, every
# option and variable of the help in it, MCP_TOKEN first among the variables, and man renders it
# without a complaint.
#   man-page-check.sh <cmake> <HelpToMan.cmake> <program>
set -eu
cmake="$1" script="$2" program="$3"
dir="$(mktemp -d)"
trap 'rm -rf "$dir"' EXIT
page="$dir/$(basename "$program").1"
"$cmake" -DPROGRAM="$program" -DOUTPUT="$page" -DVERSION=test -P "$script"
"$program" --help >"$dir/help"

fail() { echo "man-page-check: $*" >&2; exit 1; }
sections="NAME SYNOPSIS $(sed -nE 's/^([A-Z][A-Za-z]*)( \(.*\))?:$/\1/p' "$dir/help" | tr '[:lower:]' '[:upper:]')"
for section in $sections; do
  grep -qx "\.SH $section" "$page" || fail "no $section section"
done
for option in $(grep -oE '^  (-[A-Za-z],)?--[a-z-]+' "$dir/help" | sed 's/^ *//; s/.*,//'); do
  grep -qF "\\fB$(printf '%s' "$option" | sed 's/-/\\-/g')" "$page" || grep -qF "$(printf '%s' "$option" | sed 's/-/\\-/g')\\fR" "$page" ||
    fail "option $option missing"
done
for variable in $(sed -n '/^Environment/,/^$/p' "$dir/help" | grep -oE '^  [A-Z_]+' | sed 's/^ *//'); do
  grep -qF "\\fB$(printf '%s' "$variable")\\fR" "$page" || fail "variable $variable missing"
done
first="$(sed -n '/^\.SH ENVIRONMENT/,/^\.SH/p' "$page" | grep -m1 -A1 '^\.TP' | tail -1)"
[ "$first" = '\fBMCP_TOKEN\fR' ] || fail "the first variable is $first"
if command -v man >/dev/null; then
  warnings="$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)"
  [ -z "$warnings" ] || fail "man warns: $warnings"
  # At 80 columns no word, option or variable is broken across lines (a line ending in a letter
  # and a hyphen is one that man hyphenated).
  broken="$(MANWIDTH=80 man -l "$page" 2>/dev/null | grep -nE '[[:alnum:]](-|‐)$' || true)"
  [ -z "$broken" ] || fail "man breaks a word at 80 columns: $broken"
fi
echo "man-page-check: the manual page of $(basename "$program") says what --help says"
