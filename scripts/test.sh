#!/usr/bin/env bash
# Installs the dependencies, builds everything with AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

build_dir="${BUILD_DIR:-build/sanitize}"
jobs="$(nproc)"

cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTOLVANE_SANITIZE=ON
cmake --build "$build_dir" -j "$jobs"

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
ctest --test-dir "$build_dir" --output-on-failure -j "$jobs" --timeout 600

# The ThreadSanitizer build of the concurrency suites runs after the rest when asked for (with
# TOLVANE_TSAN_IN_CI=1, as CI is meant to); it adds about ten minutes on eight cores.
if [[ "${TOLVANE_TSAN_IN_CI:-0}" == 1 ]]; then
  TSAN_JOBS="$jobs" scripts/tsan.sh
fi
