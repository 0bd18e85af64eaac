#!/usr/bin/env bash
# Installs the dependencies, checks the formatting and the library graph, builds everything with
# AddressSanitizer and UndefinedBehaviorSanitizer (the libraries under src/ with warnings as
# errors), and runs every test. The one command CI (.ci/run) and a new checkout run.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

# The quick checks come first, so a formatting slip or an undeclared include fails in seconds.
bash scripts/check-format.sh
/usr/bin/python3 scripts/check-deps.py --self-test
/usr/bin/python3 scripts/check-deps.py

build_dir="${BUILD_DIR:-build/sanitize}"
jobs="$(nproc)"

cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTOLVANE_SANITIZE=ON -DTOLVANE_WERROR=ON
cmake --build "$build_dir" -j "$jobs"

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
ctest --test-dir "$build_dir" --output-on-failure -j "$jobs" --timeout 600
UBSAN_JOBS="$jobs" scripts/clang-ubsan.sh

# The ThreadSanitizer build of the concurrency suites runs after the rest (about ten minutes on
# eight cores); TOLVANE_SKIP_TSAN=1 leaves it out of a local run.
if [[ "${TOLVANE_SKIP_TSAN:-0}" != 1 ]]; then
  TSAN_JOBS="$jobs" scripts/tsan.sh
fi
