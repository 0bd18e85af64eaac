// Our client (the probe tool) and OpenSSH's client side by side against one sshd on 127.0.0.1:
// a whole connect-authenticate-run-disconnect, and 1 GiB through an exec channel each way for
// two ciphers. Each benchmark runs the program as a child, so both pay process start-up alike.
// Beside the wall time, each reports the child's CPU time (user and system seconds, per GiB or
// per run); the bytes an upload sends come from this process, so no writer's time is in it.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "platform/Thread.h"
#include "support/CpuTime.h"
#include "support/SshdPeer.h"
#include "support/TempDir.h"

namespace {

using test_support::shellQuote;
using test_support::SshdPeer;

constexpr std::int64_t GIB = 1024LL * 1024 * 1024;

// Made on first use and stopped from an exit handler registered then, which runs before the
// platform layer's own statics go away (a static peer would be stopped after them).
SshdPeer* peer = nullptr;
test_support::TempDir* scratchDir = nullptr;

void stopPeers() {
    // The process's shutdown marks the main thread interrupted; the peer's stop waits in slices.
    platform::Thread::interrupted();
    try {
        delete peer;
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "stopping sshd: %s\n", failure.what());
    }
    delete scratchDir;
}

SshdPeer& sshd() {
    if (!peer) {
        SshdPeer::Options options;
        options.config = {"LogLevel VERBOSE", "Ciphers chacha20-poly1305@openssh.com,aes128-gcm@openssh.com"};
        peer = new SshdPeer(options);
        scratchDir = new test_support::TempDir("client-bench");
        std::atexit(stopPeers);
    }
    return *peer;
}

const test_support::TempDir& scratch() {
    sshd();
    return *scratchDir;
}

std::string probe(const std::string& cipher, const std::string& command) {
    return std::string(TOLVANE_SSH_PROBE) + " -n --host 127.0.0.1 --port " + std::to_string(sshd().port()) +
           " --user " + shellQuote(sshd().userName()) + " --identity " + shellQuote(sshd().userKeyPath().string()) +
           " --known-hosts " + shellQuote((scratch().path() / "known_hosts").string()) +
           (cipher.empty() ? "" : " --cipher " + cipher) + " -- " + shellQuote(command);
}

std::string openssh(const std::string& cipher, const std::string& command) {
    return "ssh -n -q -o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o "
           "IdentitiesOnly=yes -i " +
           shellQuote(sshd().userKeyPath().string()) + " -p " + std::to_string(sshd().port()) +
           (cipher.empty() ? "" : " -c " + cipher) + " " + shellQuote(sshd().userName()) + "@127.0.0.1 " +
           shellQuote(command);
}

using bench_support::childrenCpu;
using bench_support::CpuTime;

// Writes `bytes` zero bytes to the line's standard input from this process; the line's wait status,
// or -1 when it could not be started or stopped reading early.
int runFeeding(const std::string& line, std::int64_t bytes) {
    // A child that ends early must fail the run, not end this process with SIGPIPE.
    std::signal(SIGPIPE, SIG_IGN);
    std::FILE* pipe = ::popen(line.c_str(), "w");
    if (!pipe) return -1;
    const std::vector<char> block(1024 * 1024, 0);
    bool fed = true;
    for (std::int64_t left = bytes; left > 0 && fed;) {
        const auto n = static_cast<std::size_t>(std::min<std::int64_t>(left, static_cast<std::int64_t>(block.size())));
        fed = std::fwrite(block.data(), 1, n, pipe) == n;
        left -= static_cast<std::int64_t>(n);
    }
    const int status = ::pclose(pipe);
    return fed ? status : -1;
}

// Runs the line once per iteration (fed `input` bytes when not 0); the CPU time of what it ran.
CpuTime run(benchmark::State& state, const std::string& line, std::int64_t input = 0) {
    CpuTime cpu;
    for (auto _ : state) {
        const auto before = childrenCpu();
        if ((input > 0 ? runFeeding(line, input) : test_support::runShell(line)) != 0) {
            state.SkipWithError(("failed: " + line).c_str());
            return cpu;
        }
        cpu += childrenCpu() - before;
    }
    return cpu;
}

void connectRun(benchmark::State& state, bool ours) {
    bench_support::reportCpuPerIteration(state,
                                         run(state, (ours ? probe("", "true") : openssh("", "true")) + " >/dev/null"));
}

void download(benchmark::State& state, bool ours, const std::string& cipher) {
    const std::string command = "head -c " + std::to_string(GIB) + " /dev/zero";
    const auto cpu = run(state, (ours ? probe(cipher, command) : openssh(cipher, command)) + " >/dev/null");
    state.SetBytesProcessed(state.iterations() * GIB);
    bench_support::reportCpuPerGiB(state, cpu, state.iterations() * GIB);
}

void upload(benchmark::State& state, bool ours, const std::string& cipher) {
    // The probe reads its standard input only without -n.
    std::string line = ours ? probe(cipher, "cat >/dev/null") : openssh(cipher, "cat >/dev/null");
    if (ours) line.replace(line.find(" -n "), 4, " ");
    if (!ours) line.replace(line.find("ssh -n "), 7, "ssh ");
    const auto cpu = run(state, line, GIB);
    state.SetBytesProcessed(state.iterations() * GIB);
    bench_support::reportCpuPerGiB(state, cpu, state.iterations() * GIB);
}

void configure(benchmark::internal::Benchmark* b, int repetitions) {
    b->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Iterations(1)
        ->Repetitions(repetitions)
        ->ReportAggregatesOnly(true);
}

}  // namespace

BENCHMARK_CAPTURE(connectRun, ours, true)->Apply([](auto* b) { configure(b, 15); });
BENCHMARK_CAPTURE(connectRun, openssh, false)->Apply([](auto* b) { configure(b, 15); });
BENCHMARK_CAPTURE(download, ours_chacha20, true, "chacha20-poly1305@openssh.com")->Apply([](auto* b) {
    configure(b, 3);
});
BENCHMARK_CAPTURE(download, openssh_chacha20, false, "chacha20-poly1305@openssh.com")->Apply([](auto* b) {
    configure(b, 3);
});
BENCHMARK_CAPTURE(download, ours_aes128gcm, true, "aes128-gcm@openssh.com")->Apply([](auto* b) { configure(b, 3); });
BENCHMARK_CAPTURE(download, openssh_aes128gcm, false, "aes128-gcm@openssh.com")->Apply([](auto* b) {
    configure(b, 3);
});
BENCHMARK_CAPTURE(upload, ours_chacha20, true, "chacha20-poly1305@openssh.com")->Apply([](auto* b) {
    configure(b, 3);
});
BENCHMARK_CAPTURE(upload, openssh_chacha20, false, "chacha20-poly1305@openssh.com")->Apply([](auto* b) {
    configure(b, 3);
});
BENCHMARK_CAPTURE(upload, ours_aes128gcm, true, "aes128-gcm@openssh.com")->Apply([](auto* b) { configure(b, 3); });
BENCHMARK_CAPTURE(upload, openssh_aes128gcm, false, "aes128-gcm@openssh.com")->Apply([](auto* b) { configure(b, 3); });
