// SFTP throughput of our server (ssh-serve --sftp-root) beside OpenSSH's sshd with its
// sftp-server, both on 127.0.0.1 with the same Ed25519 host key, the same authorised Ed25519 user
// key, curve25519-sha256 and one cipher for both (aes128-gcm@openssh.com, and
// chacha20-poly1305@openssh.com), under one load: OpenSSH's sftp client (its
// default 32 KiB requests, 64 outstanding) getting or putting one 1 GiB file of random bytes,
// in a directory both servers serve by the same absolute paths. Each repetition runs the transfer
// against both servers back to back, so the two figures share one moment of a shared machine.
//
// Reported per server: MB/s (10^6 bytes a second, wall time of the whole sftp run with its login:
// ours_MB_per_s, openssh_MB_per_s) and their ratio (MB_per_s_ratio, ours / OpenSSH: above 1 means
// we are faster); the server's CPU seconds per GiB (user + sys, *_server_cpu_s_per_GiB), from
// /proc/PID/stat of the listening process with its reaped children's times, which is where
// sshd's per-connection processes and their sftp-server end up, and their ratio
// (server_cpu_ratio, ours / OpenSSH: above 1 means we spend more); and the sftp client's CPU
// seconds per GiB against each (*_client_cpu_s_per_GiB).
#include <benchmark/benchmark.h>

#include <chrono>
#include <exception>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "support/CpuTime.h"
#include "support/SshdPeer.h"
#include "support/TempDir.h"

namespace {

namespace fs = std::filesystem;
using test_support::shellQuote;
using test_support::SshdPeer;

constexpr std::uintmax_t FILE_SIZE = 1024ull * 1024 * 1024;
constexpr const char* KEX = "curve25519-sha256";

enum class Direction { DOWNLOAD, UPLOAD };

// The served directory with source.bin, made once for every benchmark of the process.
const fs::path& servedDirectory() {
    static const test_support::TempDir dir("tolvane-sftp-bench");
    static const fs::path canonical = [] {
        const auto path = fs::canonical(dir.path());
        if (test_support::runShell("head -c " + std::to_string(FILE_SIZE) + " /dev/urandom >" +
                                   shellQuote((path / "source.bin").string())) != 0)
            throw std::runtime_error("cannot write the 1 GiB source file");
        return path;
    }();
    return canonical;
}

// sshd and ssh-serve for one run, sharing sshd's host key and authorised-keys file.
struct Servers {
    static SshdPeer::Options sshdOptions(const std::string& cipher) {
        SshdPeer::Options options;
        // Quiet logs on both sides: sshd's default here is DEBUG3, which would measure its logging.
        options.config = {"LogLevel INFO", "Subsystem sftp /usr/lib/openssh/sftp-server",
                          std::string("KexAlgorithms ") + KEX, "Ciphers " + cipher};
        return options;
    }

    explicit Servers(const std::string& cipher) : sshd(sshdOptions(cipher)), cipher(cipher) {
        const std::string command = std::string(TOLVANE_SSH_SERVE) + " --port 0 --host-key " +
                                    shellQuote(sshd.hostKeyPath().string()) + " --authorized-keys " +
                                    shellQuote((sshd.dir() / "authorized_keys").string()) + " --sftp-root " +
                                    shellQuote(servedDirectory().string()) + " --kex " + KEX + " --cipher " + cipher;
        serve = std::make_unique<test_support::PeerProcess>("ssh-serve", command, sshd.dir());
        servePort = test_support::announcedPort(*serve);
    }

    SshdPeer sshd;
    std::unique_ptr<test_support::PeerProcess> serve;
    int servePort = 0;
    std::string cipher;
};

struct Load {
    double seconds = 0;
    double serverCpu = 0;
    double clientCpu = 0;

    Load& operator+=(const Load& other) {
        seconds += other.seconds;
        serverCpu += other.serverCpu;
        clientCpu += other.clientCpu;
        return *this;
    }
};

// One sftp run moving the file one way; the wall time, the server's and the client's CPU time.
Load transferOnce(const Servers& s, int port, long serverPid, Direction direction) {
    const fs::path& dir = servedDirectory();
    const fs::path target = dir / (direction == Direction::DOWNLOAD ? "downloaded.bin" : "uploaded.bin");
    const fs::path batch = s.sshd.dir() / "transfer.batch";
    test_support::writeTextFile(batch, direction == Direction::DOWNLOAD
                                           ? "get " + (dir / "source.bin").string() + " " + target.string() + "\n"
                                           : "put " + (dir / "source.bin").string() + " " + target.string() + "\n");
    const std::string command =
        "HOME=" + shellQuote(s.sshd.dir().string()) +
        " /usr/bin/sftp -q -F /dev/null -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null"
        " -o BatchMode=yes -o IdentityAgent=none -o IdentitiesOnly=yes -o KexAlgorithms=" +
        KEX + " -o Ciphers=" + s.cipher + " -i " + shellQuote(s.sshd.userKeyPath().string()) + " -P " +
        std::to_string(port) + " -b " + shellQuote(batch.string()) + " " + shellQuote(s.sshd.userName()) +
        "@127.0.0.1 >" + shellQuote((s.sshd.dir() / "sftp.log").string()) + " 2>&1";
    const auto serverBefore = bench_support::processTreeCpu(serverPid);
    const auto clientBefore = bench_support::childrenCpu();
    const auto start = std::chrono::steady_clock::now();
    const int status = test_support::runShell(command);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double clientCpu = (bench_support::childrenCpu() - clientBefore).total();
    if (status != 0)
        throw std::runtime_error("sftp failed on port " + std::to_string(port) + ":\n" +
                                 test_support::readTextFile(s.sshd.dir() / "sftp.log"));
    std::error_code failure;
    const auto size = fs::file_size(target, failure);
    fs::remove(target, failure);
    if (size != FILE_SIZE) throw std::runtime_error("the transfer on port " + std::to_string(port) + " was short");
    // sshd reaps a connection's process after its socket closed; give it time to be counted in
    // its children's times.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    return {seconds, (bench_support::processTreeCpu(serverPid) - serverBefore).total(), clientCpu};
}

void transfer(benchmark::State& state, Direction direction, const char* cipher) {
    Load ours, openssh;
    try {
        // Both servers per run, gone at its end, so nothing is left for the process's exit to stop.
        const auto s = std::make_unique<Servers>(cipher);
        for (auto _ : state) {
            const Load o = transferOnce(*s, s->servePort, s->serve->pid(), direction);
            const Load t = transferOnce(*s, s->sshd.port(), s->sshd.pid(), direction);
            state.SetIterationTime(o.seconds + t.seconds);
            ours += o;
            openssh += t;
        }
    } catch (const std::exception& failure) {
        state.SkipWithError((std::string("failed: ") + failure.what()).c_str());
        return;
    }
    const double iterations = static_cast<double>(state.iterations());
    const double megabytes = iterations * static_cast<double>(FILE_SIZE) / 1e6;
    const double gib = iterations * static_cast<double>(FILE_SIZE) / bench_support::BYTES_PER_GIB;
    state.counters["ours_MB_per_s"] = megabytes / ours.seconds;
    state.counters["openssh_MB_per_s"] = megabytes / openssh.seconds;
    state.counters["MB_per_s_ratio"] = openssh.seconds / ours.seconds;
    state.counters["ours_server_cpu_s_per_GiB"] = ours.serverCpu / gib;
    state.counters["openssh_server_cpu_s_per_GiB"] = openssh.serverCpu / gib;
    state.counters["server_cpu_ratio"] = openssh.serverCpu > 0 ? ours.serverCpu / openssh.serverCpu : 0;
    state.counters["ours_client_cpu_s_per_GiB"] = ours.clientCpu / gib;
    state.counters["openssh_client_cpu_s_per_GiB"] = openssh.clientCpu / gib;
}

void configure(benchmark::internal::Benchmark* b) {
    b->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1)->Repetitions(3)->ReportAggregatesOnly(true);
}

}  // namespace

BENCHMARK_CAPTURE(transfer, download_aes128gcm, Direction::DOWNLOAD, "aes128-gcm@openssh.com")->Apply(configure);
BENCHMARK_CAPTURE(transfer, upload_aes128gcm, Direction::UPLOAD, "aes128-gcm@openssh.com")->Apply(configure);
BENCHMARK_CAPTURE(transfer, download_chacha20, Direction::DOWNLOAD, "chacha20-poly1305@openssh.com")->Apply(configure);
BENCHMARK_CAPTURE(transfer, upload_chacha20, Direction::UPLOAD, "chacha20-poly1305@openssh.com")->Apply(configure);
