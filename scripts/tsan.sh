#!/usr/bin/env bash
# Builds the concurrency suites with ThreadSanitizer in their own build directory and runs each
# one; exits non-zero when a suite fails or ThreadSanitizer reports a race or a lock-order
# inversion. Expects the dependencies of `scripts/install-deps.sh test`.
#
#   TSAN_BUILD_DIR  build directory (build/tsan)
#   TSAN_JOBS       parallel compile jobs (nproc)
#   TSAN_SUITES     space-separated subset of the suites below (all of them)
#   TSAN_OPTIONS    ThreadSanitizer options (halt at the first report; every run keeps both
#                   stacks of an inversion)
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir="${TSAN_BUILD_DIR:-build/tsan}"
jobs="${TSAN_JOBS:-$(nproc)}"

# The suites whose code runs on several threads: the platform threads, pools and selector, the
# logger's watcher, the per-connection task queues, the socket engine, the transport and
# channels, the client and the SFTP client over it, the SFTP server's queued mode, the SSH server's admission and
# transport, the MCP sessions and transports, and the
# handle registry and update check, the OAuth server, the device client and the runtime.
all_suites="platform_tests common_logger_tests common_ssh_tests brenlow_nio_tests brenlow_ssh_tests
            client_tests client_sftp_tests common_sftp_server_tests server_tests mcp_framework_tests mcp_support_tests mcp_oauth_tests mcp_fernwick_tests
            mcp_runtime_tests"
suites="${TSAN_SUITES:-$all_suites}"

# Every test runs, the ones against real peers (sshd, asyncssh, paramiko, the probe program)
# too: under ThreadSanitizer they stay well inside their time-outs. One exception: the engine's
# exit death test ends its child with std::exit while the test's own echo-server threads are
# still unjoined, which ThreadSanitizer calls a thread leak; it runs on its own with leak reports
# off, races and inversions still halting it.
declare -A filters=([brenlow_nio_tests]="-SshEngineExitDeathTest.*")
declare -A extra_runs=([brenlow_nio_tests]="SshEngineExitDeathTest.*")
declare -A extra_options=([brenlow_nio_tests]="report_thread_leaks=0")

# ccache when present, hashing paths under the tree as relative ones (as scripts/test.sh does).
launcher=()
if command -v ccache > /dev/null; then
    launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
    export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}"
    export CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"
fi

start=$SECONDS
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTOLVANE_TSAN=ON -DTOLVANE_SANITIZE=OFF "${launcher[@]}"
# shellcheck disable=SC2086  # the suite list splits into targets
cmake --build "$build_dir" -j "$jobs" --target $suites
echo "tsan: build took $((SECONDS - start)) s"

# The first report ends the program with status 66. A larger history keeps the earlier side of
# a race in the report when it happened long before (the transport tests run for seconds). The
# probe program the client tests start inherits these options, so its reports fail those tests.
export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1 second_deadlock_stack=1 history_size=4}"
supp="$PWD/scripts/tsan.supp"
if [[ -f "$supp" && "$TSAN_OPTIONS" != *suppressions=* ]]; then
    TSAN_OPTIONS="$TSAN_OPTIONS suppressions=$supp"
fi

failed=()
# run <label> <program> <filter> [extra TSAN_OPTIONS]
run() {
    local label="$1" program="$2" filter="$3" options="${4:-}"
    local run_start=$SECONDS status=0
    TSAN_OPTIONS="$TSAN_OPTIONS${options:+ $options}" "$program" --gtest_filter="$filter" --gtest_brief=1 || status=$?
    echo "tsan: $label took $((SECONDS - run_start)) s, exit status $status"
    if ((status != 0)); then
        failed+=("$label")
    fi
}
for suite in $suites; do
    program="$build_dir/tests/$suite"
    run "$suite" "$program" "${filters[$suite]:-*}"
    if [[ -n "${extra_runs[$suite]:-}" ]]; then
        run "$suite (${extra_runs[$suite]})" "$program" "${extra_runs[$suite]}" "${extra_options[$suite]:-}"
    fi
done

total=0
for suite in $suites; do total=$((total + 1)); done
if ((${#failed[@]} > 0)); then
    echo "tsan: failed: ${failed[*]}" >&2
    echo "tsan: $((total - ${#failed[@]})) passed, ${#failed[@]} failed"
    exit 1
fi
echo "tsan: every suite passed without a report"
echo "tsan: $total passed, 0 failed"
