// 50 sessions at once, each downloading 100 MB through an exec channel (`head -c 100000000
// /dev/zero`): ours as one process (this one) holding 50 connections of our client, one session
// each, every connection driven from a thread of its own, against 50 of OpenSSH's `ssh` processes
// started together, both to one sshd on 127.0.0.1 with the same cipher. Each figure covers the
// connects, the authentications, the transfers and the closes; OpenSSH's also pays 50 process
// start-ups. Reported: the throughput of all sessions together (bytes_per_second) and the CPU
// time of each side for the whole run (cpu_user_s, cpu_sys_s and their sum cpu_s), and per GiB.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "client/ClientTestSupport.h"
#include "client/SshClient.h"
#include "support/CpuTime.h"
#include "support/OurClient.h"
#include "support/SshdPeer.h"

namespace {

using test_support::shellQuote;
using test_support::SshdPeer;

constexpr int SESSIONS = 50;
constexpr std::int64_t BYTES_PER_SESSION = 100LL * 1000 * 1000;
constexpr std::int64_t TIMEOUT_MILLIS = 60000;
const std::string COMMAND = "head -c " + std::to_string(BYTES_PER_SESSION) + " /dev/zero";

// One sshd per benchmark run, gone at its end, so nothing is left for the process's exit to stop.
struct Peer {
    static SshdPeer::Options options() {
        SshdPeer::Options options;
        // sshd's default MaxStartups (10:30:100) drops connections beyond 10 not yet
        // authenticated, which 50 connects at once exceed; MaxSessions is per connection, and
        // each connection here opens one.
        options.config = {"LogLevel VERBOSE", "Ciphers chacha20-poly1305@openssh.com,aes128-gcm@openssh.com",
                          "MaxStartups 100", "MaxSessions 10"};
        return options;
    }
    SshdPeer sshd{options()};
};

// One connection, one session, the command's output counted and dropped; the byte count.
std::int64_t oursSession(const SshdPeer& server, const std::string& cipher) {
    auto ssh = bench_support::connectWithCipher(server, cipher);
    std::int64_t received = 0;
    client::test::CommandStreams streams;
    streams.onOut = [&received](const std::uint8_t*, std::size_t n) { received += static_cast<std::int64_t>(n); };
    const auto result = client::test::runCommand(*ssh, COMMAND, streams, TIMEOUT_MILLIS);
    ssh->disconnect();
    if (result.exitCode != 0)
        throw std::runtime_error("the command ended with " + std::to_string(result.exitCode) + ": " + result.err);
    return received;
}

// Every session on a thread of its own; throws the first failure once all have ended.
void ours(const SshdPeer& server, const std::string& cipher) {
    std::atomic<std::int64_t> received{0};
    std::mutex failureMutex;
    std::string failure;
    std::vector<std::thread> threads;
    threads.reserve(SESSIONS);
    for (int i = 0; i < SESSIONS; ++i) {
        threads.emplace_back([&] {
            try {
                received += oursSession(server, cipher);
            } catch (const std::exception& e) {
                std::scoped_lock lock(failureMutex);
                if (failure.empty()) failure = e.what();
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    if (!failure.empty()) throw std::runtime_error(failure);
    if (received != SESSIONS * BYTES_PER_SESSION)
        throw std::runtime_error("the sessions carried " + std::to_string(received.load()) + " bytes");
}

// All clients started from one shell, which waits for each and fails when any failed.
void openssh(const SshdPeer& server, const std::string& cipher) {
    const std::string ssh =
        "ssh -n -q -o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null "
        "-o IdentitiesOnly=yes -i " +
        shellQuote(server.userKeyPath().string()) + " -p " + std::to_string(server.port()) + " -c " + cipher + " " +
        shellQuote(server.userName()) + "@127.0.0.1 " + shellQuote(COMMAND);
    const std::string line = "pids=; for i in $(seq " + std::to_string(SESSIONS) + "); do " + ssh +
                             " >/dev/null & pids=\"$pids $!\"; done; status=0; for p in $pids; do wait $p || "
                             "status=1; done; exit $status";
    if (test_support::runShell(line) != 0) throw std::runtime_error("an ssh client failed");
}

void sessions(benchmark::State& state, bool mine, const std::string& cipher) {
    std::unique_ptr<Peer> peer;
    try {
        peer = std::make_unique<Peer>();
    } catch (const std::exception& failure) {
        state.SkipWithError((std::string("sshd: ") + failure.what()).c_str());
        return;
    }
    bench_support::CpuTime cpu;
    // Ours is this process, OpenSSH's are children it waits for; each side is idle for the other.
    auto cpuNow = [] { return bench_support::selfCpu() + bench_support::childrenCpu(); };
    for (auto _ : state) {
        const auto before = cpuNow();
        try {
            if (mine)
                ours(peer->sshd, cipher);
            else
                openssh(peer->sshd, cipher);
        } catch (const std::exception& failure) {
            state.SkipWithError((std::string("failed: ") + failure.what()).c_str());
            return;
        }
        cpu += cpuNow() - before;
    }
    const std::int64_t bytes = state.iterations() * SESSIONS * BYTES_PER_SESSION;
    state.SetBytesProcessed(bytes);
    bench_support::reportCpuPerIteration(state, cpu);
    bench_support::reportCpuPerGiB(state, cpu, bytes);
}

void configure(benchmark::internal::Benchmark* b) {
    b->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(3)->ReportAggregatesOnly(true);
}

}  // namespace

BENCHMARK_CAPTURE(sessions, sessions50_ours_aes128gcm, true, "aes128-gcm@openssh.com")->Apply(configure);
BENCHMARK_CAPTURE(sessions, sessions50_openssh_aes128gcm, false, "aes128-gcm@openssh.com")->Apply(configure);
BENCHMARK_CAPTURE(sessions, sessions50_ours_chacha20, true, "chacha20-poly1305@openssh.com")->Apply(configure);
BENCHMARK_CAPTURE(sessions, sessions50_openssh_chacha20, false, "chacha20-poly1305@openssh.com")->Apply(configure);
