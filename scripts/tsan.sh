#!/usr/bin/env bash
# Builds the concurrency suites with ThreadSanitizer in their own build directory and runs each
# one; exits non-zero when a suite fails or ThreadSanitizer reports a race or a lock-order
# inversion. Expects the dependencies of `scripts/install-deps.sh test`.
#
#   TSAN_BUILD_DIR  build directory (build/tsan)
#   TSAN_JOBS       parallel compile jobs (nproc)
#   TSAN_SUITES     space-separated subset of the suites below (all of them)
#   TSAN_RUN_JOBS   suites run at a time (half the CPUs)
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
# handle registry and update check, the OAuth server and its HTTP server, the device client, the
# runtime, the Covrel gate with its outcome reporter, the onboarding state store, and the callback
# link's mutual-key method over our client and server, the file layer's per-request reuse of path
# checks and the per-thread random pools.
# The longest runs come first, so that none starts last and holds up the end.
all_suites="client_tests server_tests brenlow_ssh_tests client_sftp_tests brenlow_nio_tests common_sftp_server_tests
            mcp_runtime_tests mcp_framework_tests mcp_support_tests mcp_oauth_tests mcp_http_tests mcp_fernwick_tests
            mcpcov_covrel_tests pellix_callback_tests mcpcov_onboarding_tests platform_tests common_logger_tests
            common_ssh_tests callback_client_tests pellix_callback_embeddable_tests mcpcov_nodeonboarding_tests
            mcpcov_node_tests mcpcov_setup_tests common_files_tests common_util_tests server_memory_tests"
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

# The runs go on TSAN_RUN_JOBS at a time (half the CPUs by default: the instrumented tests are
# slow and several start peers of their own), each writing to a log of its own under
# $build_dir/logs, printed when the run fails. Each run is one test program over its filter.
run_jobs="${TSAN_RUN_JOBS:-$(( $(nproc) / 2 > 0 ? $(nproc) / 2 : 1 ))}"
log_dir="$build_dir/logs"
mkdir -p "$log_dir"
labels=() programs=() run_filters=() run_options=()
for suite in $suites; do
    labels+=("$suite") programs+=("$build_dir/tests/$suite") run_filters+=("${filters[$suite]:-*}") run_options+=("")
    if [[ -n "${extra_runs[$suite]:-}" ]]; then
        labels+=("$suite (${extra_runs[$suite]})") programs+=("$build_dir/tests/$suite")
        run_filters+=("${extra_runs[$suite]}") run_options+=("${extra_options[$suite]:-}")
    fi
done

failed=()
declare -A running_label=() running_start=() running_log=()
# Waits for one run to end and reports it.
reap() {
    local pid status=0
    wait -n -p pid || status=$?
    local label="${running_label[$pid]}"
    echo "tsan: $label took $((SECONDS - running_start[$pid])) s, exit status $status"
    if ((status != 0)); then
        failed+=("$label")
        echo "tsan: the end of ${running_log[$pid]}:" >&2
        tail -n 200 "${running_log[$pid]}" >&2
    fi
    unset "running_label[$pid]" "running_start[$pid]" "running_log[$pid]"
}
runs_start=$SECONDS
for i in "${!labels[@]}"; do
    while ((${#running_label[@]} >= run_jobs)); do reap; done
    log="$log_dir/$(printf '%s' "${labels[$i]}" | tr -c 'A-Za-z0-9_.-' '_').log"
    TSAN_OPTIONS="$TSAN_OPTIONS${run_options[$i]:+ ${run_options[$i]}}" \
        "${programs[$i]}" --gtest_filter="${run_filters[$i]}" --gtest_brief=1 >"$log" 2>&1 &
    running_label[$!]="${labels[$i]}" running_start[$!]=$SECONDS running_log[$!]="$log"
done
while ((${#running_label[@]} > 0)); do reap; done
echo "tsan: the runs took $((SECONDS - runs_start)) s, $run_jobs at a time"

total=0
for suite in $suites; do total=$((total + 1)); done
if ((${#failed[@]} > 0)); then
    echo "tsan: failed: ${failed[*]}" >&2
    echo "tsan: $((total - ${#failed[@]})) passed, ${#failed[@]} failed"
    exit 1
fi
echo "tsan: every suite passed without a report"
echo "tsan: $total passed, 0 failed"
