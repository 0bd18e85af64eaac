#!/usr/bin/env bash
# Builds the engine's suites (the platform layer with its selector, and the socket engine) with
# clang and its UndefinedBehaviorSanitizer in their own build directory and runs each one; exits
# non-zero when a suite fails or the sanitizer reports. clang checks what gcc's sanitizer lets
# pass (a reference bound to a member of a packed struct among them), and every program that runs
# the engine would abort on such a report.
#
#   UBSAN_BUILD_DIR  build directory (build/clang-ubsan)
#   UBSAN_JOBS       parallel compile jobs (nproc)
#   UBSAN_SUITES     space-separated suites (platform_tests brenlow_nio_tests)
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir="${UBSAN_BUILD_DIR:-build/clang-ubsan}"
jobs="${UBSAN_JOBS:-$(nproc)}"
suites="${UBSAN_SUITES:-platform_tests brenlow_nio_tests}"

launcher=()
if command -v ccache > /dev/null; then
    launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi

flags="-fsanitize=undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
start=$SECONDS
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DTOLVANE_SANITIZE=OFF -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
    -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=undefined" "${launcher[@]}"
# shellcheck disable=SC2086  # the suite list splits into targets
cmake --build "$build_dir" -j "$jobs" --target $suites
echo "clang-ubsan: build took $((SECONDS - start)) s"

export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
failed=()
for suite in $suites; do
    status=0
    "$build_dir/tests/$suite" --gtest_brief=1 || status=$?
    echo "clang-ubsan: $suite exit status $status"
    if ((status != 0)); then
        failed+=("$suite")
    fi
done
if ((${#failed[@]} > 0)); then
    echo "clang-ubsan: failed: ${failed[*]}" >&2
    exit 1
fi
echo "clang-ubsan: every suite passed without a report"
