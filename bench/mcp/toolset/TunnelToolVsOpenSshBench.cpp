// 100 MB downloaded through the tunnel_open_local tool (a connection from the ssh_connect tool,
// through the tool handlers as an agent's call reaches them) against OpenSSH's `ssh -N -L`, both
// to one sshd on 127.0.0.1 and on to one local source that writes the bytes and closes. Every
// iteration runs both, one after the other, so the ratio compares figures of the same moment.
//
// Counters per iteration (medians over the repetitions): wall seconds and CPU seconds (user +
// sys) of each side, and their ratios, ours over OpenSSH's. Our CPU is this process's; OpenSSH's
// is this process's plus the ssh process's. Both include the source's writer and the reader here,
// which a direct copy without a tunnel measures on its own (harness_cpu_s). Nine repetitions:
// one run takes a fifth of a second, and a median of three moved by a tenth between runs.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "brenlow/ssh/ConnectionManager.h"
#include "client/SshClient.h"
#include "client/SshClientContext.h"
#include "common/forwarding/ForwardingPolicy.h"
#include "common/forwarding/ForwardingPolicyBuilder.h"
#include "common/util/UnsignedInteger32.h"
#include "mcp/fernwick/AbstractDeviceStore.h"
#include "mcp/fernwick/FernwickService.h"
#include "mcp/support/HandleRegistry.h"
#include "mcp/toolset/McpToolHandlers.h"
#include "mcp/toolset/McpToolset.h"
#include "platform/Properties.h"
#include "platform/Socket.h"
#include "platform/Thread.h"
#include "support/ByteSource.h"
#include "support/SshdPeer.h"
#include "support/TempDir.h"

namespace {

using mcp::toolset::Json;
using test_support::SshdPeer;

constexpr std::int64_t BYTES = 100LL * 1000 * 1000;

// Writes BYTES zero bytes to every connection it accepts, then closes it; one at a time.
struct Source : bench_support::Source {
    Source() : bench_support::Source(BYTES) {}
};

// One sshd that offers only the cipher, so our client (which ssh_connect gives no cipher choice)
// and OpenSSH's negotiate the same one, and the source. Made per benchmark and gone at its end,
// so nothing is left for the process's exit to stop.
struct Peers {
    explicit Peers(const std::string& cipher) : sshd(options(cipher)) {}
    static SshdPeer::Options options(const std::string& cipher) {
        SshdPeer::Options options;
        options.config = {"LogLevel VERBOSE", "AllowTcpForwarding yes", "Ciphers " + cipher};
        return options;
    }

    test_support::TempDir dir{"tunnel-tool-bench"};
    platform::ScopedSystemProperty knownHosts{"tolvane.knownHosts", (dir / "known_hosts").string()};
    SshdPeer sshd;
    Source source;
};

// This process's CPU time (user + sys, every thread), in seconds.
double processCpuSeconds() {
    return static_cast<double>(std::clock()) / CLOCKS_PER_SEC;
}

// A single-threaded process's CPU time in seconds: the first field of its schedstat, in ns.
double childCpuSeconds(long pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/schedstat");
    double nanoseconds = 0;
    in >> nanoseconds;
    return nanoseconds / 1e9;
}

struct Run {
    double wallSeconds = 0;
    double cpuSeconds = 0;
};

// Reads 127.0.0.1:port to the end; `childPid` (0 for none) adds that process's CPU time.
Run drain(int port, long childPid = 0) {
    const double cpuBefore = processCpuSeconds() + (childPid ? childCpuSeconds(childPid) : 0);
    const auto start = std::chrono::steady_clock::now();
    const std::int64_t total = bench_support::drain(port);
    Run run;
    run.wallSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run.cpuSeconds = processCpuSeconds() + (childPid ? childCpuSeconds(childPid) : 0) - cpuBefore;
    if (total != BYTES) throw std::runtime_error("the tunnel carried " + std::to_string(total) + " bytes");
    return run;
}

// A Fernwick service over an empty store of its own: ssh_connect asks it for a registered device,
// and there is none, so the key login is the only one.
mcp::fernwick::FernwickService& noDevices() {
    static test_support::TempDir dir("tunnel-tool-bench-fernwick");
    static mcp::fernwick::FernwickService service(std::make_shared<mcp::fernwick::FernwickDeviceStore>(
        dir.path(), std::string(mcp::fernwick::FernwickDeviceStore::KEYSTORE_FILE)));
    return service;
}

Json call(const std::string& tool, const Json& arguments, mcp::support::HandleRegistry& registry) {
    const auto& withService = mcp::toolset::McpToolset::fernwickHandlers();
    auto found = withService.find(tool);
    auto result = found != withService.end() ? found->second(arguments, registry, noDevices())
                                             : mcp::toolset::McpToolset::handlers().at(tool)(arguments, registry);
    if (result.isError) throw std::runtime_error(tool + ": " + result.content.at(0)["text"].get<std::string>());
    return *result.structuredContent;
}

// `defaultWindow`: after the tool has opened the tunnel, put the policy's default window back
// (320 KiB, given back once half is spent), to show what the tool's 4 MiB window is worth.
void tunnelVsSshL(benchmark::State& state, const std::string& cipher, bool defaultWindow) {
    Peers all(cipher);
    SshdPeer& sshd = all.sshd;

    auto registry = std::make_unique<mcp::support::HandleRegistry>();
    int ourPort = 0;
    try {
        const Json connected = call("ssh_connect",
                                    Json{{"host", "127.0.0.1"},
                                         {"port", sshd.port()},
                                         {"username", sshd.userName()},
                                         {"privateKeyPath", sshd.userKeyPath().string()}},
                                    *registry);
        const Json tunnel = call("tunnel_open_local",
                                 Json{{"sshHandle", connected.at("sshHandle")},
                                      {"bindPort", 0},
                                      {"destinationAddress", "127.0.0.1"},
                                      {"destinationPort", all.source.port()}},
                                 *registry);
        ourPort = tunnel.at("boundPort").get<int>();
        if (defaultWindow) {
            using common::forwarding::ForwardingPolicyBuilder;
            auto policy =
                registry->ssh(connected.at("sshHandle").get<std::string>())->getContext().getForwardingPolicy();
            policy->setForwardingMaxWindowSize(
                common::util::UnsignedInteger32(ForwardingPolicyBuilder::DEFAULT_MAX_WINDOW_SIZE));
            policy->setForwardingMinWindowSize(
                common::util::UnsignedInteger32(ForwardingPolicyBuilder::DEFAULT_MIN_WINDOW_SIZE));
        }
    } catch (const std::exception& failure) {
        state.SkipWithError(failure.what());
        return;
    }

    const int sshPort = test_support::freePorts(1).front();
    test_support::PeerProcess sshL(
        "ssh-L",
        "exec ssh -N -q -o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o "
        "IdentitiesOnly=yes -o ExitOnForwardFailure=yes -c " +
            cipher + " -i " + test_support::shellQuote(sshd.userKeyPath().string()) + " -p " +
            std::to_string(sshd.port()) + " -L 127.0.0.1:" + std::to_string(sshPort) + ":127.0.0.1:" +
            std::to_string(all.source.port()) + " " + test_support::shellQuote(sshd.userName()) + "@127.0.0.1",
        all.dir.path());
    test_support::awaitListening(sshPort, sshL);

    std::vector<Run> ours, theirs, direct;
    for (auto _ : state) {
        try {
            ours.push_back(drain(ourPort));
            theirs.push_back(drain(sshPort, sshL.pid()));
            direct.push_back(drain(all.source.port()));
        } catch (const std::exception& failure) {
            state.SkipWithError(failure.what());
            return;
        }
        state.SetIterationTime(ours.back().wallSeconds);
    }
    auto total = [](const std::vector<Run>& runs, double Run::*field) {
        double sum = 0;
        for (const Run& run : runs)
            sum += run.*field;
        return sum;
    };
    const auto n = static_cast<double>(ours.size());
    state.counters["ours_s"] = total(ours, &Run::wallSeconds) / n;
    state.counters["ssh_L_s"] = total(theirs, &Run::wallSeconds) / n;
    state.counters["time_ratio"] = total(ours, &Run::wallSeconds) / total(theirs, &Run::wallSeconds);
    state.counters["ours_cpu_s"] = total(ours, &Run::cpuSeconds) / n;
    state.counters["ssh_L_cpu_s"] = total(theirs, &Run::cpuSeconds) / n;
    state.counters["cpu_ratio"] = total(ours, &Run::cpuSeconds) / total(theirs, &Run::cpuSeconds);
    state.counters["harness_cpu_s"] = total(direct, &Run::cpuSeconds) / n;
    state.SetBytesProcessed(state.iterations() * BYTES);

    // Closes the tunnel and the connection, and lets the connection finish closing here rather
    // than on the engine's threads while the process exits.
    registry.reset();
    client::SshClientContext::awaitClosingConnections(5000);
}

void configure(benchmark::internal::Benchmark* b) {
    b->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3)->Repetitions(9)->ReportAggregatesOnly(true);
}

}  // namespace

BENCHMARK_CAPTURE(tunnelVsSshL, tunnel_open_local_chacha20, "chacha20-poly1305@openssh.com", false)->Apply(configure);
BENCHMARK_CAPTURE(tunnelVsSshL, tunnel_open_local_aes128gcm, "aes128-gcm@openssh.com", false)->Apply(configure);
BENCHMARK_CAPTURE(tunnelVsSshL, default_window_aes128gcm, "aes128-gcm@openssh.com", true)->Apply(configure);
