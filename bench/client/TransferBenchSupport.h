#pragma once
// What the file-transfer benchmarks share: one sshd on 127.0.0.1 with OpenSSH's sftp-server, a
// scratch directory on local disk holding a 1 GiB source file, our client connected with one
// cipher both ways, and OpenSSH's client options for the same user, key and cipher. Both sides
// read and write their files in the scratch directory (the "remote" side is the same machine),
// so local and remote disk work is alike for both. Beside the wall time, each figure carries the
// CPU time of its client (user and system seconds per GiB): ours runs in this process, OpenSSH's
// as children this process waits for, and both are counted, since either is idle for the other.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "client/HostKeyVerification.h"
#include "client/SshClient.h"
#include "client/SshClientContext.h"
#include "common/ssh/components/SshPublicKey.h"
#include "platform/Thread.h"
#include "support/CpuTime.h"
#include "support/OurClient.h"
#include "support/SshdPeer.h"
#include "support/TempDir.h"

namespace transfer_bench {

using test_support::shellQuote;
using test_support::SshdPeer;

inline constexpr std::int64_t GIB = 1024LL * 1024 * 1024;

// The file size: 1 GiB, or TOLVANE_BENCH_BYTES for a quicker look.
inline std::int64_t transferBytes() {
    static const std::int64_t bytes = [] {
        const char* text = std::getenv("TOLVANE_BENCH_BYTES");
        return text && *text ? std::stoll(text) : GIB;
    }();
    return bytes;
}
inline constexpr const char* CHACHA20 = "chacha20-poly1305@openssh.com";
inline constexpr const char* AES128_GCM = "aes128-gcm@openssh.com";

struct Peers {
    SshdPeer sshd;
    test_support::TempDir scratch{"transfer-bench"};
    std::filesystem::path source = scratch / "source";

    static SshdPeer::Options options() {
        SshdPeer::Options options;
        options.config = {"LogLevel VERBOSE", "Subsystem sftp /usr/lib/openssh/sftp-server",
                          std::string("Ciphers ") + CHACHA20 + "," + AES128_GCM};
        return options;
    }
    Peers() : sshd(options()) {
        // Incompressible content, written once; the page cache holds it for every reader after.
        if (test_support::runShell("head -c " + std::to_string(transferBytes()) + " /dev/urandom >" +
                                   shellQuote(source.string())) != 0)
            throw std::runtime_error("could not write the source file");
    }
};

// Made on first use and stopped from an exit handler registered then, which runs before the
// platform layer's own statics go away (a static peer would be stopped after them).
inline Peers*& peersSlot() {
    static Peers* peers = nullptr;
    return peers;
}

inline void stopPeers() {
    // The process's shutdown marks the main thread interrupted; the peer's stop waits in slices.
    platform::Thread::interrupted();
    try {
        delete peersSlot();
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "stopping sshd: %s\n", failure.what());
    }
}

inline Peers& peers() {
    if (!peersSlot()) {
        peersSlot() = new Peers();
        std::atexit(stopPeers);
    }
    return *peersSlot();
}

inline std::unique_ptr<client::SshClient> connect(const std::string& cipher) {
    return bench_support::connectWithCipher(peers().sshd, cipher);
}

// Options for OpenSSH's ssh, sftp and scp (all take these; the port flag differs).
inline std::string opensshOptions(const std::string& cipher) {
    auto& server = peers().sshd;
    return "-q -o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o IdentitiesOnly=yes "
           "-c " +
           cipher + " -i " + shellQuote(server.userKeyPath().string()) + " -P " + std::to_string(server.port());
}

inline std::string opensshTarget() {
    return shellQuote(peers().sshd.userName()) + "@127.0.0.1";
}

// Runs `transfer` once per iteration, timing only it (wall and CPU): the target is removed
// beforehand, its size checked afterwards, so neither the removal of the last copy nor the check
// is in the figure.
inline void measure(benchmark::State& state, const std::filesystem::path& target,
                    const std::function<void()>& transfer) {
    bench_support::CpuTime cpu;
    auto cpuNow = [] { return bench_support::selfCpu() + bench_support::childrenCpu(); };
    for (auto _ : state) {
        std::error_code ignored;
        std::filesystem::remove(target, ignored);
        const auto cpuBefore = cpuNow();
        const auto start = std::chrono::steady_clock::now();
        try {
            transfer();
        } catch (const std::exception& failure) {
            state.SkipWithError((std::string("failed: ") + failure.what()).c_str());
            return;
        }
        const auto elapsed = std::chrono::steady_clock::now() - start;
        cpu += cpuNow() - cpuBefore;
        state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
        std::error_code error;
        const auto size = std::filesystem::file_size(target, error);
        if (error || static_cast<std::int64_t>(size) != transferBytes()) {
            state.SkipWithError(("the copy at " + target.string() + " is short").c_str());
            return;
        }
    }
    std::error_code ignored;
    std::filesystem::remove(target, ignored);
    state.SetBytesProcessed(state.iterations() * transferBytes());
    bench_support::reportCpuPerGiB(state, cpu, state.iterations() * transferBytes());
}

inline void runOrThrow(const std::string& line) {
    if (test_support::runShell(line) != 0) throw std::runtime_error(line);
}

inline void configure(benchmark::internal::Benchmark* b) {
    b->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1)->Repetitions(3)->ReportAggregatesOnly(true);
}

}  // namespace transfer_bench
