// What MCP costs per command: the real tolvane-mcp program in HTTP mode runs ssh_exec of `true`
// against one sshd on 127.0.0.1, beside the same command through our SshClient directly against
// the same sshd, one after the other in every iteration so both figures are of the same moment.
// Then 100 ssh_exec calls at once over 10 HTTP sessions (one SSH connection each), with the
// server process's resident memory at rest and at its highest under that load.
//
// Counters: exec_through_mcp: mcp_ms and direct_ms (medians per call) and overhead_ms (their
// difference: the JSON-RPC request over HTTP, the tool pipeline and the answer); concurrent:
// wall_ms for the 100 calls, calls_per_s, rss_rest_MiB and rss_load_MiB of the server.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "brenlow/ssh/ChannelNG.h"
#include "brenlow/ssh/ConnectionManager.h"
#include "client/SessionChannelNG.h"
#include "client/SshClient.h"
#include "client/SshClientContext.h"
#include "platform/Properties.h"
#include "platform/Thread.h"
#include "support/SshdPeer.h"
#include "support/TempDir.h"

namespace {

using Json = nlohmann::ordered_json;
using test_support::SshdPeer;

constexpr int SESSIONS = 10;
constexpr int CALLS_PER_SESSION = 10;

// One sshd that lets each connection carry all the concurrent calls, and the real program in
// HTTP mode on loopback with a home of its own; both gone at the benchmark's end.
struct Peers {
    static SshdPeer::Options options() {
        SshdPeer::Options options;
        options.config = {"LogLevel ERROR", "MaxSessions 64", "MaxStartups 200"};
        return options;
    }

    Peers()
        : sshd(options()),
          port(test_support::freePorts(1).front()),
          server("tolvane-mcp",
                 "exec env -u MCP_TOKEN -u MCP_DEBUG_REQUESTS HOME=" + test_support::shellQuote(dir.path().string()) +
                     " TOLVANE_KNOWN_HOSTS=" + test_support::shellQuote((dir / "server_known_hosts").string()) + " " +
                     test_support::shellQuote(TOLVANE_MCP_PROGRAM) + " --mode http --host 127.0.0.1 --port " +
                     std::to_string(port) + " --no-update-check",
                 dir.path()) {
        test_support::awaitListening(port, server);
    }

    test_support::TempDir dir{"mcp-exec-bench"};
    platform::ScopedSystemProperty knownHosts{"tolvane.knownHosts", (dir / "known_hosts").string()};
    SshdPeer sshd;
    int port;
    test_support::PeerProcess server;
};

// The server process's resident set in MiB, from /proc.
double rssMiB(long pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    return 0;
}

// One MCP session over the streamable HTTP endpoint. `call` may run on many threads at once:
// each request goes on a client of its own unless the caller passes its kept-alive one.
class McpHttpSession {
public:
    explicit McpHttpSession(int port) : port_(port) {
        httplib::Client http("127.0.0.1", port_);
        const Json init{{"jsonrpc", "2.0"},
                        {"id", 0},
                        {"method", "initialize"},
                        {"params",
                         {{"protocolVersion", "2025-03-26"},
                          {"capabilities", Json::object()},
                          {"clientInfo", {{"name", "exec-bench"}, {"version", "1.0"}}}}}};
        auto reply = http.Post("/mcp", headers(false), init.dump(), "application/json");
        if (!reply || reply->status != 200) throw std::runtime_error("initialize failed");
        sessionId_ = reply->get_header_value("Mcp-Session-Id");
        const Json initialized{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}};
        http.Post("/mcp", headers(true), initialized.dump(), "application/json");
    }

    std::unique_ptr<httplib::Client> client() const {
        auto http = std::make_unique<httplib::Client>("127.0.0.1", port_);
        http->set_keep_alive(true);
        // As the SDK's client does: a request's headers and body go out without waiting for an ACK.
        http->set_tcp_nodelay(true);
        http->set_read_timeout(60, 0);
        return http;
    }

    // The structured answer of a tool call; throws on a tool error or a failed request.
    Json call(httplib::Client& http, const std::string& tool, const Json& arguments) {
        const Json request{{"jsonrpc", "2.0"},
                           {"id", ++nextId_},
                           {"method", "tools/call"},
                           {"params", {{"name", tool}, {"arguments", arguments}}}};
        auto reply = http.Post("/mcp", headers(true), request.dump(), "application/json");
        if (!reply || reply->status != 200) throw std::runtime_error(tool + ": the request failed");
        const std::string& body = reply->body;
        const std::size_t at = body.find("data: ");
        const Json message =
            Json::parse(at == std::string::npos ? body : body.substr(at + 6, body.find('\n', at) - at - 6));
        const Json& result = message.at("result");
        if (result.value("isError", false)) throw std::runtime_error(tool + ": " + result.dump());
        return result.at("structuredContent");
    }

private:
    httplib::Headers headers(bool withSession) const {
        httplib::Headers h{{"Accept", "application/json, text/event-stream"}};
        if (withSession) {
            h.emplace("Mcp-Session-Id", sessionId_);
            h.emplace("MCP-Protocol-Version", "2025-03-26");
        }
        return h;
    }

    int port_;
    std::string sessionId_;
    std::atomic<int> nextId_{0};
};

Json connectArguments(const SshdPeer& sshd) {
    return Json{{"host", "127.0.0.1"},
                {"port", sshd.port()},
                {"username", sshd.userName()},
                {"privateKeyPath", sshd.userKeyPath().string()}};
}

// Per call: a command whose end is not seen by then counts as stalled (see the counters).
constexpr std::int64_t CALL_BUDGET_MILLIS = 5000;

// A command on a session channel of our client, as ssh_exec runs it: both streams taken before
// the command starts (a quick command's channel may close before anyone looks), drained side by
// side, then the close that carries the exit status. None when the close did not come within the
// budget; the channel is then closed, which ends the drains.
std::optional<std::int32_t> execDirectly(client::SshClient& ssh, const std::string& command) {
    auto channel = ssh.openSessionChannel(30000);
    auto out = channel->getInputStream();
    auto err = channel->getStderrInputStream();
    auto started = channel->executeCommand(command);
    started->waitFor(30000);
    if (!started->isDone() || !started->isSuccess()) throw std::runtime_error("the exec request failed");
    auto drain = [](const std::shared_ptr<brenlow::ssh::ChannelNG::ChannelInputStream>& stream) {
        std::vector<std::uint8_t> buffer(32768);
        try {
            while (stream->read(buffer) >= 0) {
            }
        } catch (const std::exception&) {
            // A stalled channel closed under the read; the caller counts it.
        }
    };
    std::thread outputs([&] { drain(out); });
    std::thread errors([&] { drain(err); });
    auto closed = channel->getCloseFuture();
    closed->waitFor(CALL_BUDGET_MILLIS);
    const bool done = closed->isDone();
    if (!done) channel->close();
    outputs.join();
    errors.join();
    if (!done) return std::nullopt;
    return channel->getExitCode();
}

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double millisSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

void awaitClosedConnections() {
    client::SshClientContext::awaitClosingConnections(5000);
}

void execThroughMcp(benchmark::State& state) {
    Peers peers;
    try {
        McpHttpSession mcp(peers.port);
        auto http = mcp.client();
        const std::string sshHandle =
            mcp.call(*http, "ssh_connect", connectArguments(peers.sshd)).at("sshHandle").get<std::string>();
        auto builder = client::SshClient::SshClientBuilder::create();
        builder.withTarget("127.0.0.1", peers.sshd.port())
            .withUsername(peers.sshd.userName())
            .withPrivateKeyFile(peers.sshd.userKeyPath().string(), nullptr);
        auto direct = builder.build();
        const Json exec{{"sshHandle", sshHandle}, {"command", "true"}, {"timeoutMs", CALL_BUDGET_MILLIS}};
        // The first calls of each side warm caches and threads that a long session already has.
        for (int i = 0; i < 5; ++i) {
            mcp.call(*http, "ssh_exec", exec);
            execDirectly(*direct, "true");
        }
        std::vector<double> throughMcp, directly;
        int mcpStalls = 0, directStalls = 0;
        for (auto _ : state) {
            auto start = std::chrono::steady_clock::now();
            try {
                if (mcp.call(*http, "ssh_exec", exec).at("exitCode") != 0) throw std::runtime_error("true failed");
                throughMcp.push_back(millisSince(start));
            } catch (const std::runtime_error& e) {
                if (std::string(e.what()).find("timed out") == std::string::npos) throw;
                ++mcpStalls;
            }
            const double mcpMillis = millisSince(start);
            start = std::chrono::steady_clock::now();
            std::optional<std::int32_t> code = execDirectly(*direct, "true");
            if (code && *code != 0) throw std::runtime_error("true failed");
            if (code)
                directly.push_back(millisSince(start));
            else
                ++directStalls;
            state.SetIterationTime(mcpMillis / 1000);
        }
        // Calls whose end never came (the budget ran out); they are left out of the medians.
        state.counters["mcp_stalls"] = mcpStalls;
        state.counters["direct_stalls"] = directStalls;
        state.counters["mcp_ms"] = median(throughMcp);
        state.counters["direct_ms"] = median(directly);
        state.counters["overhead_ms"] = median(throughMcp) - median(directly);
        direct->close();
        mcp.call(*http, "ssh_close", Json{{"sshHandle", sshHandle}});
    } catch (const std::exception& failure) {
        state.SkipWithError(failure.what());
    }
    awaitClosedConnections();
}

void concurrentExecs(benchmark::State& state) {
    Peers peers;
    try {
        std::vector<std::unique_ptr<McpHttpSession>> sessions;
        std::vector<std::string> handles;
        for (int i = 0; i < SESSIONS; ++i) {
            sessions.push_back(std::make_unique<McpHttpSession>(peers.port));
            auto http = sessions.back()->client();
            handles.push_back(
                sessions.back()->call(*http, "ssh_connect", connectArguments(peers.sshd)).at("sshHandle"));
        }
        platform::Thread::sleepFor(500);
        const double rest = rssMiB(peers.server.pid());
        double peak = rest;
        std::vector<double> walls;
        int totalFailures = 0;
        for (auto _ : state) {
            std::atomic<bool> running{true};
            std::thread sampler([&] {
                while (running.load()) {
                    peak = std::max(peak, rssMiB(peers.server.pid()));
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                }
            });
            std::atomic<int> failures{0};
            const auto start = std::chrono::steady_clock::now();
            std::vector<std::thread> callers;
            for (int s = 0; s < SESSIONS; ++s) {
                for (int c = 0; c < CALLS_PER_SESSION; ++c) {
                    callers.emplace_back([&, s] {
                        try {
                            auto http = sessions[s]->client();
                            sessions[s]->call(
                                *http, "ssh_exec",
                                Json{
                                    {"sshHandle", handles[s]}, {"command", "true"}, {"timeoutMs", CALL_BUDGET_MILLIS}});
                        } catch (const std::exception& e) {
                            if (failures++ == 0) std::fprintf(stderr, "first failed call: %s\n", e.what());
                        }
                    });
                }
            }
            for (auto& caller : callers)
                caller.join();
            walls.push_back(millisSince(start));
            running = false;
            sampler.join();
            totalFailures += failures.load();
            state.SetIterationTime(walls.back() / 1000);
        }
        state.counters["wall_ms"] = median(walls);
        state.counters["calls_per_s"] = SESSIONS * CALLS_PER_SESSION / (median(walls) / 1000);
        // Calls that failed or stalled past the budget, over all iterations.
        state.counters["failed_calls"] = totalFailures;
        state.counters["rss_rest_MiB"] = rest;
        state.counters["rss_load_MiB"] = peak;
    } catch (const std::exception& failure) {
        state.SkipWithError(failure.what());
    }
}

}  // namespace

BENCHMARK(execThroughMcp)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(300);
BENCHMARK(concurrentExecs)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
