// 1 GiB through a local forward: ours (an in-process client's bindLocal) against OpenSSH's
// `ssh -N -L`, both to one sshd on 127.0.0.1 and on to one local source that writes the bytes
// and closes. Each iteration connects to the forward's entrance and reads to the end, so the
// figure covers the channel open, the transfer and the close. Ours runs with the forwarding
// policy's default window and with a 4 MiB one: with the default, the peer's last packet of each
// window can wait for our delayed TCP acknowledgement, since nothing else goes back to it then.
//
// Beside the wall time, each reports CPU time per GiB (user and system seconds): this process's
// (the source, the reader and, for ours, the client) plus, for OpenSSH's, the ssh process's. The
// source and reader cost alike on both sides; `direct` measures them alone, without a tunnel.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/HostKeyVerification.h"
#include "client/SshClient.h"
#include "client/SshClientContext.h"
#include "common/forwarding/ForwardingHandle.h"
#include "common/forwarding/ForwardingPolicy.h"
#include "common/forwarding/ForwardingRequestBuilder.h"
#include "common/ssh/components/SshPublicKey.h"
#include "common/util/UnsignedInteger32.h"
#include "platform/Socket.h"
#include "platform/Thread.h"
#include "support/ByteSource.h"
#include "support/CpuTime.h"
#include "support/SshdPeer.h"
#include "support/TempDir.h"

namespace {

using test_support::SshdPeer;

constexpr std::int64_t GIB = 1024LL * 1024 * 1024;

using Source = bench_support::Source;

class AcceptAll : public client::HostKeyVerification {
public:
    bool acceptHostKey(const std::string&, const common::ssh::components::SshPublicKey&) override { return true; }
};

// Made on first use and stopped from an exit handler registered then, which runs before the
// platform layer's own statics go away.
SshdPeer* peer = nullptr;
Source* source = nullptr;

void stopPeers() {
    platform::Thread::interrupted();
    delete source;
    try {
        delete peer;
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "stopping sshd: %s\n", failure.what());
    }
}

SshdPeer& sshd() {
    if (!peer) {
        SshdPeer::Options options;
        options.config = {"LogLevel VERBOSE", "Ciphers chacha20-poly1305@openssh.com,aes128-gcm@openssh.com"};
        peer = new SshdPeer(options);
        source = new Source(GIB);
        std::atexit(stopPeers);
    }
    return *peer;
}

using bench_support::drain;

// `tunnelPid` (0 for none) is a process outside this one whose CPU time counts too.
void measure(benchmark::State& state, int port, long tunnelPid = 0) {
    auto cpuNow = [tunnelPid] {
        return bench_support::selfCpu() + (tunnelPid ? bench_support::processCpu(tunnelPid) : bench_support::CpuTime{});
    };
    const auto cpuBefore = cpuNow();
    for (auto _ : state) {
        if (drain(port) != GIB) {
            state.SkipWithError("the forward did not carry every byte");
            return;
        }
    }
    const auto cpu = cpuNow() - cpuBefore;
    state.SetBytesProcessed(state.iterations() * GIB);
    bench_support::reportCpuPerGiB(state, cpu, state.iterations() * GIB);
}

// The source read straight, without a tunnel: what the other figures' wall and CPU time hold
// that is not the forward's.
void direct(benchmark::State& state) {
    sshd();
    measure(state, source->port());
}

// `window` 0 keeps the forwarding policy's window (320 KiB, topped up below 32 KiB); otherwise
// the window in bytes, topped up below half of it.
void ours(benchmark::State& state, const std::string& cipher, std::int64_t window) {
    auto& server = sshd();
    auto ssh = client::SshClient::SshClientBuilder::create()
                   .withTarget("127.0.0.1", server.port())
                   .withUsername(server.userName())
                   .withPrivateKeyFile(server.userKeyPath())
                   .withOnConfiguration([&cipher, window](client::SshClientContext& context) {
                       context.setHostKeyVerification(std::make_shared<AcceptAll>());
                       context.setPreferredCipherCS(context.supportedCiphersCS().order({cipher}));
                       context.setPreferredCipherSC(context.supportedCiphersSC().order({cipher}));
                       context.getForwardingPolicy()->allowForwarding();
                       if (window > 0) {
                           auto policy = context.getForwardingPolicy();
                           policy->setForwardingMaxWindowSize(common::util::UnsignedInteger32(window));
                           policy->setForwardingMinWindowSize(common::util::UnsignedInteger32(window / 2));
                       }
                   })
                   .build();
    auto handle = ssh->bindLocal(common::forwarding::ForwardingRequestBuilder()
                                     .withBind("127.0.0.1", 0)
                                     .withDestination("127.0.0.1", source->port())
                                     .build());
    measure(state, *handle->boundPort());
    handle->close();
    ssh->disconnect();
}

void openssh(benchmark::State& state, const std::string& cipher) {
    auto& server = sshd();
    const int port = test_support::freePorts(1).front();
    test_support::TempDir dir("forward-bench");
    test_support::PeerProcess tunnel(
        "ssh-L",
        "ssh -N -q -o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o "
        "IdentitiesOnly=yes -o ExitOnForwardFailure=yes -c " +
            cipher + " -i " + test_support::shellQuote(server.userKeyPath().string()) + " -p " +
            std::to_string(server.port()) + " -L 127.0.0.1:" + std::to_string(port) + ":127.0.0.1:" +
            std::to_string(source->port()) + " " + test_support::shellQuote(server.userName()) + "@127.0.0.1",
        dir.path());
    test_support::awaitListening(port, tunnel);
    measure(state, port, tunnel.pid());
}

void configure(benchmark::internal::Benchmark* b) {
    b->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(3)->ReportAggregatesOnly(true);
}

}  // namespace

constexpr std::int64_t DEFAULT_WINDOW = 0;
constexpr std::int64_t WINDOW_4MIB = 4 * 1024 * 1024;

BENCHMARK_CAPTURE(ours, forward_chacha20_default_window, "chacha20-poly1305@openssh.com", DEFAULT_WINDOW)
    ->Apply(configure);
BENCHMARK_CAPTURE(ours, forward_chacha20_4MiB_window, "chacha20-poly1305@openssh.com", WINDOW_4MIB)->Apply(configure);
BENCHMARK_CAPTURE(openssh, forward_chacha20, "chacha20-poly1305@openssh.com")->Apply(configure);
BENCHMARK_CAPTURE(ours, forward_aes128gcm_default_window, "aes128-gcm@openssh.com", DEFAULT_WINDOW)->Apply(configure);
BENCHMARK_CAPTURE(ours, forward_aes128gcm_4MiB_window, "aes128-gcm@openssh.com", WINDOW_4MIB)->Apply(configure);
BENCHMARK_CAPTURE(openssh, forward_aes128gcm, "aes128-gcm@openssh.com")->Apply(configure);
BENCHMARK(direct)->Apply(configure);
