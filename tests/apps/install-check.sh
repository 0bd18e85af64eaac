#!/usr/bin/env bash
# What a new user gets from the README's run command and install step: each run command in a
# clone of its own (scripts/run.sh, then the edition's), then `cmake --install build/release`
# into a scratch DESTDIR. Each installed program must answer --version and man must read each
# installed manual page.
#   tests/apps/install-check.sh [SOURCE]   (SOURCE: the tree to clone, this one by default)
# The clones take the committed tree (git clone), as a fresh checkout would.
set -euo pipefail
source_dir="$(cd "${1:-$(dirname "$0")/../..}" && pwd)"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT

fail() {
  echo "install-check: $*" >&2
  exit 1
}

check_clone() {
  local name="$1" program="$2"
  local clone="$scratch/$name" dest="$scratch/$name-dest"
  git clone -q "$source_dir" "$clone"
  echo "install-check: building in a fresh clone and running $program --version (scripts/run.sh)" >&2
  local run_started=$SECONDS
  # The run command's own words, with --version so the server answers and ends. The clone's paths
  # hash relative to the clone itself, as a user's own checkout would, so it meets the objects the
  # other builds left in ccache; the base directory of the tree that runs this check would make
  # every path in the clone absolute and miss them all.
  local version
  version="$(cd "$scratch" && CCACHE_BASEDIR="$clone" TOLVANE_PROGRAM="$program" "$clone/scripts/run.sh" --version 2>"$scratch/$name-run.log")" ||
    { tail -n 30 "$scratch/$name-run.log" >&2; fail "scripts/run.sh --version failed for $program"; }
  [ -n "$version" ] || fail "$program --version printed nothing"
  echo "install-check: built and ran $program in $((SECONDS - run_started)) s; installing into a scratch DESTDIR" >&2
  DESTDIR="$dest" cmake --install "$clone/build/release" >"$scratch/$name-install.log" 2>&1 ||
    { cat "$scratch/$name-install.log" >&2; fail "cmake --install failed after the run command of $program"; }
  local prefix
  prefix="$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$clone/build/release/CMakeCache.txt")"
  for installed in tolvane-mcp tolvane-ssh-mcp-cov; do
    local binary="$dest$prefix/bin/$installed"
    [ -x "$binary" ] || fail "$installed was not installed after the run command of $program"
    "$binary" --version >/dev/null || fail "the installed $installed does not answer --version"
    local page
    page="$(find "$dest$prefix" -path "*/man1/$installed.1" -print -quit)"
    [ -n "$page" ] || fail "no manual page $installed.1 was installed after the run command of $program"
    local warnings
    warnings="$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)" || fail "man -l cannot read $page"
    [ -z "$warnings" ] || fail "man warns on $installed.1: $warnings"
    MANWIDTH=80 man -l "$page" 2>/dev/null | grep -q -- "--version" || fail "$installed.1 does not list --version"
  done
  echo "install-check: after the run command of $program, both programs and their manual pages install"
}

command -v man >/dev/null || fail "man is missing (Debian's man-db package)"
check_clone base tolvane-mcp
check_clone edition tolvane-ssh-mcp-cov
