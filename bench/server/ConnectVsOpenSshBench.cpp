// Connections per second of our server (ssh-serve) beside OpenSSH's sshd, both on 127.0.0.1 with
// the same Ed25519 host key and the same authorised Ed25519 user key, under one load: our client
// in this process connecting, running curve25519-sha256 with an ssh-ed25519 host key and
// aes128-gcm@openssh.com, logging in by public key and disconnecting, CONNECTIONS times one after
// another, or the same spread over 4 threads. Each repetition runs the load against both servers
// back to back, so the two figures share one moment of a shared machine.
//
// Reported per server: connections per second (ours_conn_per_s, openssh_conn_per_s) and the
// server's CPU seconds per connection (user + sys, *_server_cpu_ms_per_conn), read from
// /proc/PID/stat of the listening process with its reaped children's times, which is where
// sshd's per-connection processes end up; the client's CPU per connection against each
// (*_client_cpu_ms_per_conn, this process); and the ratios ours / OpenSSH (conn_per_s_ratio above
// 1 means we accept faster; server_cpu_ratio above 1 means we spend more).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "client/SshClient.h"
#include "client/SshClientContext.h"
#include "support/CpuTime.h"
#include "support/OurClient.h"
#include "support/SshdPeer.h"

namespace {

using test_support::shellQuote;
using test_support::SshdPeer;

constexpr int CONNECTIONS = 200;

// sshd and ssh-serve for one run, sharing sshd's host key and authorised-keys file.
struct Servers {
    static SshdPeer::Options sshdOptions() {
        SshdPeer::Options options;
        // Quiet logs on both sides: sshd's default here is DEBUG3, which would measure its logging.
        options.config = {"LogLevel INFO", "MaxStartups 100", "KexAlgorithms curve25519-sha256",
                          "Ciphers aes128-gcm@openssh.com"};
        return options;
    }

    Servers() : sshd(sshdOptions()) {
        const std::string command = std::string(TOLVANE_SSH_SERVE) + " --port 0 --host-key " +
                                    shellQuote(sshd.hostKeyPath().string()) + " --authorized-keys " +
                                    shellQuote((sshd.dir() / "authorized_keys").string());
        serve = std::make_unique<test_support::PeerProcess>("ssh-serve", command, sshd.dir());
        servePort = test_support::announcedPort(*serve);
    }

    SshdPeer sshd;
    std::unique_ptr<test_support::PeerProcess> serve;
    int servePort = 0;
};

void connectOnce(int port, const std::filesystem::path& key, const std::string& user) {
    auto ssh = client::SshClient::SshClientBuilder::create()
                   .withTarget("127.0.0.1", port)
                   .withUsername(user)
                   .withPrivateKeyFile(key)
                   .withOnConfiguration([](client::SshClientContext& context) {
                       context.setHostKeyVerification(std::make_shared<bench_support::AcceptAllHostKeys>());
                       context.setPreferredKeyExchange(context.supportedKeyExchanges().order({"curve25519-sha256"}));
                       context.supportedPublicKeys().order({"ssh-ed25519"});
                       context.setPublicKeyPreferredPosition("ssh-ed25519", 0);
                       context.setPreferredCipherCS(context.supportedCiphersCS().order({"aes128-gcm@openssh.com"}));
                       context.setPreferredCipherSC(context.supportedCiphersSC().order({"aes128-gcm@openssh.com"}));
                   })
                   .build();
    if (!ssh->isAuthenticated()) throw std::runtime_error("not authenticated on port " + std::to_string(port));
    ssh->disconnect();
}

struct Load {
    double seconds = 0;
    double serverCpu = 0;
    double clientCpu = 0;
};

// CONNECTIONS logins spread over `threads` threads; the wall time and the server's CPU time.
Load load(const Servers& s, int port, long serverPid, int threads) {
    const auto key = s.sshd.userKeyPath();
    const std::string user = s.sshd.userName();
    std::atomic<int> next{0};
    std::mutex failureMutex;
    std::string failure;
    const double cpuBefore = bench_support::processTreeCpu(serverPid).total();
    const auto clientBefore = bench_support::selfCpu();
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&] {
            while (next++ < CONNECTIONS) {
                try {
                    connectOnce(port, key, user);
                } catch (const std::exception& e) {
                    std::scoped_lock lock(failureMutex);
                    if (failure.empty()) failure = e.what();
                    return;
                }
            }
        });
    for (auto& worker : workers)
        worker.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double clientCpu = (bench_support::selfCpu() - clientBefore).total();
    if (!failure.empty()) throw std::runtime_error(failure);
    // sshd reaps a connection's process after its socket closed; give the last ones time to be
    // counted in its children's times.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    return {seconds, bench_support::processTreeCpu(serverPid).total() - cpuBefore, clientCpu};
}

void connections(benchmark::State& state, int threads) {
    Load ours, openssh;
    try {
        // Both servers per run, gone at its end, so nothing is left for the process's exit to stop.
        const auto s = std::make_unique<Servers>();
        for (auto _ : state) {
            const Load o = load(*s, s->servePort, s->serve->pid(), threads);
            const Load t = load(*s, s->sshd.port(), s->sshd.pid(), threads);
            state.SetIterationTime(o.seconds + t.seconds);
            ours.seconds += o.seconds;
            ours.serverCpu += o.serverCpu;
            ours.clientCpu += o.clientCpu;
            openssh.seconds += t.seconds;
            openssh.serverCpu += t.serverCpu;
            openssh.clientCpu += t.clientCpu;
        }
    } catch (const std::exception& failure) {
        state.SkipWithError((std::string("failed: ") + failure.what()).c_str());
        return;
    }
    const double n = static_cast<double>(state.iterations()) * CONNECTIONS;
    state.counters["ours_conn_per_s"] = n / ours.seconds;
    state.counters["openssh_conn_per_s"] = n / openssh.seconds;
    state.counters["conn_per_s_ratio"] = openssh.seconds / ours.seconds;
    state.counters["ours_server_cpu_ms_per_conn"] = 1000 * ours.serverCpu / n;
    state.counters["openssh_server_cpu_ms_per_conn"] = 1000 * openssh.serverCpu / n;
    state.counters["ours_client_cpu_ms_per_conn"] = 1000 * ours.clientCpu / n;
    state.counters["openssh_client_cpu_ms_per_conn"] = 1000 * openssh.clientCpu / n;
    state.counters["server_cpu_ratio"] = openssh.serverCpu > 0 ? ours.serverCpu / openssh.serverCpu : 0;
}

void configure(benchmark::internal::Benchmark* b) {
    b->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1)->Repetitions(3)->ReportAggregatesOnly(true);
}

}  // namespace

BENCHMARK_CAPTURE(connections, sequential, 1)->Apply(configure);
BENCHMARK_CAPTURE(connections, parallel4, 4)->Apply(configure);
