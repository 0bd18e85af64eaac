// Our client (the probe tool) and OpenSSH's client side by side against one sshd on 127.0.0.1:
// a whole connect-authenticate-run-disconnect, and 1 GiB through an exec channel each way for
// two ciphers. Each benchmark runs the program as a child, so both pay process start-up alike.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "platform/Thread.h"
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

void run(benchmark::State& state, const std::string& line) {
    for (auto _ : state) {
        if (test_support::runShell(line) != 0) {
            state.SkipWithError(("failed: " + line).c_str());
            return;
        }
    }
}

void connectRun(benchmark::State& state, bool ours) {
    run(state, (ours ? probe("", "true") : openssh("", "true")) + " >/dev/null");
}

void download(benchmark::State& state, bool ours, const std::string& cipher) {
    const std::string command = "head -c " + std::to_string(GIB) + " /dev/zero";
    run(state, (ours ? probe(cipher, command) : openssh(cipher, command)) + " >/dev/null");
    state.SetBytesProcessed(state.iterations() * GIB);
}

void upload(benchmark::State& state, bool ours, const std::string& cipher) {
    // The probe reads its standard input only without -n.
    std::string line = ours ? probe(cipher, "cat >/dev/null") : openssh(cipher, "cat >/dev/null");
    if (ours) line.replace(line.find(" -n "), 4, " ");
    if (!ours) line.replace(line.find("ssh -n "), 7, "ssh ");
    run(state, "head -c " + std::to_string(GIB) + " /dev/zero | " + line);
    state.SetBytesProcessed(state.iterations() * GIB);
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
