#!/usr/bin/env bash
# Installs what building and running need (scripts/install-deps.sh run: no test peers, no
# service started), builds both programs in Release (build/release) and runs one: `tolvane-mcp`
# in stdio mode, or as the arguments passed on say (`scripts/run.sh --mode http`). TOLVANE_PROGRAM
# names the program to run instead: `tolvane-ssh-mcp-cov` is the edition
# (`TOLVANE_PROGRAM=tolvane-ssh-mcp-cov scripts/run.sh --mode http`). Both are built whichever
# runs, so the README's next step, `cmake --install build/release`, finds everything it installs.
# Everything before the server starts writes to standard error, so an MCP host may launch this
# script itself: standard output carries only the MCP stream. The working directory stays the
# caller's (the server reads logging.properties from it).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build_dir="${BUILD_DIR:-$root/build/release}"
jobs="${JOBS:-$(nproc)}"
program="${TOLVANE_PROGRAM:-tolvane-mcp}"
case "$program" in
  tolvane-mcp | tolvane-ssh-mcp-cov) ;;
  *)
    echo "run.sh: TOLVANE_PROGRAM must be tolvane-mcp or tolvane-ssh-mcp-cov, not '$program'" >&2
    exit 2
    ;;
esac

{
  bash "$root/scripts/install-deps.sh" run
  launcher=()
  if command -v ccache >/dev/null; then
    launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
    export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$root}"
  fi
  # Warnings stay warnings here: another compiler's new warning must not keep a user from the server.
  cmake -S "$root" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOLVANE_BUILD_TESTS=OFF -DTOLVANE_WERROR=OFF \
    "${launcher[@]}"
  cmake --build "$build_dir" -j "$jobs" --target tolvane-mcp tolvane-ssh-mcp-cov
} >&2

exec "$build_dir/apps/$program" "$@"
