#!/usr/bin/env bash
# Installs the build and test dependencies, checks the formatting and the library graph, builds
# everything with AddressSanitizer and UndefinedBehaviorSanitizer (the libraries under src/ with
# warnings as errors), builds src/ and the programs in Release with warnings as errors, and runs
# every test. The one command CI (.ci/run) and a new checkout run.
#
# Both builds (this one and scripts/tsan.sh's) go through ccache, whose cache stays outside the
# tree (ccache's own default, ~/.cache/ccache, unless CCACHE_DIR says otherwise), so a second run
# or a fresh clone on the same machine compiles only what changed.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"

stage_start=$SECONDS
stage() {
  echo "test.sh: $1 took $((SECONDS - stage_start)) s" >&2
  stage_start=$SECONDS
}

bash scripts/install-deps.sh test
stage "installing the dependencies"

# The quick checks come first, so a formatting slip or an undeclared include fails in seconds.
bash scripts/check-format.sh
/usr/bin/python3 scripts/check-deps.py --self-test
/usr/bin/python3 scripts/check-deps.py
stage "the format and dependency checks"

build_dir="${BUILD_DIR:-build/sanitize}"
jobs="$(nproc)"

# Paths under the tree hash as relative ones and the build directory is left out of the hash,
# so a clone elsewhere hits the objects another clone made.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$root}"
export CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-12G}"
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTOLVANE_SANITIZE=ON -DTOLVANE_WERROR=ON \
  -DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache
cmake --build "$build_dir" -j "$jobs"
stage "the sanitizer build"

# The sanitizer build is Debug, and g++ warns differently once it optimises (its -Wrestrict false
# positive on "literal" + std::string fires only at -O2 and above), so the libraries under src/
# and the two programs are built in Release with warnings as errors as well: the optimised build
# that scripts/run.sh and the benchmarks make cannot break unseen. Of the tests only the memory
# program is built and run there, to keep it quick: the sanitizers' allocators keep freed memory
# resident, so the server's resident size means something only in a build without them. The
# objects come from ccache after the first run.
release_dir="${RELEASE_CHECK_DIR:-build/release-check}"
cmake -S . -B "$release_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOLVANE_WERROR=ON -DTOLVANE_BUILD_TESTS=ON \
  -DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache
cmake --build "$release_dir" -j "$jobs" --target tolvane-libraries tolvane-mcp tolvane-ssh-mcp-cov server_memory_tests
"$release_dir/tests/server_memory_tests" --gtest_brief=1
stage "the Release build of src/ with warnings as errors and its memory tests"

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
ctest --test-dir "$build_dir" --output-on-failure -j "$jobs" --timeout 600
stage "the tests"

# The README's run commands and install step as a new user meets them, each in a fresh clone of
# the committed tree (its Release builds hit the same ccache).
bash tests/apps/install-check.sh "$root"
stage "the install check"

UBSAN_JOBS="$jobs" scripts/clang-ubsan.sh
stage "the clang UndefinedBehaviorSanitizer build and suites"

# The fuzz targets as scripts/fuzz.sh builds them (clang with libFuzzer, through ccache), each run
# once over its committed corpus and crashes: a target the machine's clang no longer builds fails
# here, not on the next fuzzing run.
BUILD_JOBS="$jobs" scripts/fuzz.sh replay
stage "the libFuzzer build and corpus replay"

# The ThreadSanitizer build of the concurrency suites runs after the rest; TOLVANE_SKIP_TSAN=1
# leaves it out of a local run.
if [[ "${TOLVANE_SKIP_TSAN:-0}" != 1 ]]; then
  TSAN_JOBS="$jobs" scripts/tsan.sh
  stage "the ThreadSanitizer build and suites"
fi
