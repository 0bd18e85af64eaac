// What an unauthenticated flood of OAuth client registrations costs the MCP endpoint, through the
// real tolvane-mcp program with a token: the same authorised tools/call (get_version, answered
// from the server's own state) on the idle server, then while 64 clients from 20 loopback
// addresses register clients of the largest metadata allowed as fast as they are answered, in
// one run. The store starts full: 1,000 registrations of that size (never used), in the file
// format the store has always had.
//
// Counters: idle_p50_ms, idle_p99_ms, flood_p50_ms, flood_p99_ms and flood_over_idle_p99 of the
// calls' latencies (flood_calls of them: the callers go on for FLOOD_SECONDS from the flood's
// first request, so the registrations stored first fall within them); registered, refused_429,
// refused_503 and other of the flood's answers, and flood_per_s, its answers per second.
#include <benchmark/benchmark.h>
#include <httplib.h>

// clang-format off
// Asio (for the flood's bound sockets) uses std::exchange without including <utility> itself.
#include <utility>
#include <boost/asio.hpp>
// clang-format on

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/SshdPeer.h"
#include "support/TempDir.h"

namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;
namespace asio = boost::asio;

constexpr const char* TOKEN = "registration-flood-bench-token";
constexpr int CALLERS = 4;
constexpr int CALLS_PER_CALLER = 250;
constexpr int FLOOD_SECONDS = 5;
constexpr int FLOODERS = 64;
constexpr int ADDRESSES = 20;
constexpr int STORED_CLIENTS = 1000;
// The largest registration the server takes.
constexpr int REDIRECT_URIS = 10;
constexpr std::size_t REDIRECT_URI_BYTES = 2048;
constexpr std::size_t CLIENT_NAME_BYTES = 256;

Json largestMetadata(const std::string& tag) {
    Json uris = Json::array();
    for (int i = 0; i < REDIRECT_URIS; ++i) {
        std::string uri = "http://127.0.0.1:40123/cb" + std::to_string(i) + "-" + tag + "?";
        uri.append(REDIRECT_URI_BYTES - uri.size(), 'q');
        uris.push_back(uri);
    }
    return Json{{"client_name", std::string(CLIENT_NAME_BYTES, 'n')}, {"redirect_uris", uris}};
}

// A full store of unused registrations, as the server would have written it.
void writeFullStore(const std::filesystem::path& file) {
    std::int64_t now =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    Json clients = Json::array();
    for (int i = 0; i < STORED_CLIENTS; ++i) {
        Json client = largestMetadata("stored" + std::to_string(i));
        Json stored = Json::object();
        stored["client_id"] = "stored-client-" + std::to_string(i);
        stored["client_name"] = client["client_name"];
        stored["redirect_uris"] = client["redirect_uris"];
        stored["registered_at"] = now - STORED_CLIENTS + i;
        stored["authorized"] = false;
        clients.push_back(std::move(stored));
    }
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file) << clients.dump();
    std::filesystem::permissions(file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

httplib::Headers mcpHeaders(const std::string& session) {
    httplib::Headers headers{{"Accept", "application/json, text/event-stream"},
                             {"Authorization", std::string("Bearer ") + TOKEN}};
    if (!session.empty()) {
        headers.emplace("Mcp-Session-Id", session);
        headers.emplace("MCP-Protocol-Version", "2025-06-18");
    }
    return headers;
}

Json rpc(int id, const std::string& method, Json params) {
    return Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}};
}

std::string openSession(int port) {
    httplib::Client http("127.0.0.1", port);
    http.set_read_timeout(60, 0);
    Json init = rpc(0, "initialize",
                    {{"protocolVersion", "2025-06-18"},
                     {"capabilities", Json::object()},
                     {"clientInfo", {{"name", "registration-flood-bench"}, {"version", "1.0"}}}});
    auto reply = http.Post("/mcp", mcpHeaders(""), init.dump(), "application/json");
    if (!reply || reply->status != 200) throw std::runtime_error("initialize failed");
    std::string session = reply->get_header_value("Mcp-Session-Id");
    http.Post("/mcp", mcpHeaders(session), R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
              "application/json");
    return session;
}

double percentile(std::vector<double> values, int p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, values.size() * static_cast<std::size_t>(p) / 100)];
}

// CALLERS threads, each with its own kept-alive connection, making CALLS_PER_CALLER calls one
// after another, or as many as `until` leaves time for; every call's latency, or a failure.
std::vector<double> timedCalls(int port, const std::string& session, std::atomic<int>& failures,
                               std::optional<Clock::time_point> until = std::nullopt) {
    std::mutex mutex;
    std::vector<double> latencies;
    std::vector<std::thread> callers;
    std::atomic<int> nextId{100};
    for (int c = 0; c < CALLERS; ++c) {
        callers.emplace_back([&] {
            httplib::Client http("127.0.0.1", port);
            http.set_keep_alive(true);
            // Headers and body go out in two writes: without this, each call waits for a delayed ACK.
            http.set_tcp_nodelay(true);
            http.set_read_timeout(120, 0);
            for (int i = 0; until ? Clock::now() < *until : i < CALLS_PER_CALLER; ++i) {
                std::string body =
                    rpc(nextId++, "tools/call", {{"name", "get_version"}, {"arguments", Json::object()}}).dump();
                auto sent = Clock::now();
                auto reply = http.Post("/mcp", mcpHeaders(session), body, "application/json");
                double took = std::chrono::duration<double, std::milli>(Clock::now() - sent).count();
                if (!reply || reply->status != 200 || reply->body.find("\"result\"") == std::string::npos) {
                    ++failures;
                    continue;
                }
                std::lock_guard lock(mutex);
                latencies.push_back(took);
            }
        });
    }
    for (auto& caller : callers)
        caller.join();
    return latencies;
}

// One registration on a new connection from `from`; the answer's status, 0 when none came.
int registerFrom(asio::io_context& io, const std::string& from, int port, const std::string& request) {
    boost::system::error_code ec;
    asio::ip::tcp::socket socket(io);
    socket.open(asio::ip::tcp::v4(), ec);
    if (!ec) socket.bind({asio::ip::make_address(from), 0}, ec);
    if (!ec) socket.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)}, ec);
    if (!ec) asio::write(socket, asio::buffer(request), ec);
    if (ec) return 0;
    std::string answer;
    char chunk[4096];
    while (answer.find("\r\n") == std::string::npos) {
        std::size_t n = socket.read_some(asio::buffer(chunk), ec);
        if (ec) break;
        answer.append(chunk, n);
    }
    // The rest of the answer is left unread: the connection closes after it either way.
    if (answer.size() < 12 || !answer.starts_with("HTTP/1.1 ")) return 0;
    return std::stoi(answer.substr(9, 3));
}

class Flood {
public:
    explicit Flood(int port) {
        for (int f = 0; f < FLOODERS; ++f) {
            threads_.emplace_back([this, port, f] {
                asio::io_context io;
                std::string from = "127.0.0." + std::to_string(2 + f % ADDRESSES);
                for (int n = 0; !stop_.load(); ++n) {
                    std::string body = largestMetadata(std::to_string(f) + "-" + std::to_string(n)).dump();
                    std::string request = "POST /oauth/register HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                          "\r\nContent-Type: application/json\r\nConnection: close\r\n"
                                          "Content-Length: " +
                                          std::to_string(body.size()) + "\r\n\r\n";
                    request += body;
                    int status = registerFrom(io, from, port, request);
                    std::lock_guard lock(mutex_);
                    ++statuses_[status];
                    ++answered_;
                }
            });
        }
    }
    ~Flood() { stop(); }
    void stop() {
        stop_.store(true);
        for (auto& thread : threads_)
            thread.join();
        threads_.clear();
    }
    int answered() {
        std::lock_guard lock(mutex_);
        return answered_;
    }
    std::map<int, int> statuses() {
        std::lock_guard lock(mutex_);
        return statuses_;
    }

private:
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
    std::mutex mutex_;
    std::map<int, int> statuses_;
    int answered_ = 0;
};

void BM_AuthorisedCallsDuringARegistrationFlood(benchmark::State& state) {
    test_support::TempDir dir("oauth-registration-flood-bench");
    std::filesystem::path stateDir = dir / "oauth-state";
    writeFullStore(stateDir / "oauth-clients.json");
    int port = test_support::freePorts(1).front();
    test_support::PeerProcess server(
        "tolvane-mcp-http",
        "exec env MCP_TOKEN=" + std::string(TOKEN) + " HOME=" + test_support::shellQuote(dir.path().string()) +
            " MCP_OAUTH_STATE_DIR=" + test_support::shellQuote(stateDir.string()) + " " +
            test_support::shellQuote(TOLVANE_MCP_PROGRAM) + " --mode http --host 127.0.0.1 --port " +
            std::to_string(port) + " --no-update-check",
        dir.path());
    test_support::awaitListening(port, server, std::chrono::seconds(60));
    std::string session = openSession(port);

    for (auto _ : state) {
        std::atomic<int> failures{0};
        std::vector<double> idle = timedCalls(port, session, failures);

        auto begin = Clock::now();
        Flood flood(port);
        std::vector<double> flooded = timedCalls(port, session, failures, begin + std::chrono::seconds(FLOOD_SECONDS));
        double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
        int during = flood.answered();
        flood.stop();

        double idleP99 = percentile(idle, 99);
        state.counters["idle_p50_ms"] = percentile(idle, 50);
        state.counters["idle_p99_ms"] = idleP99;
        state.counters["flood_p50_ms"] = percentile(flooded, 50);
        state.counters["flood_p99_ms"] = percentile(flooded, 99);
        state.counters["flood_calls"] = static_cast<double>(flooded.size());
        state.counters["flood_over_idle_p99"] = idleP99 > 0 ? percentile(flooded, 99) / idleP99 : 0;
        state.counters["flood_per_s"] = seconds > 0 ? during / seconds : 0;
        std::map<int, int> statuses = flood.statuses();
        int other = 0;
        for (const auto& [status, count] : statuses)
            if (status != 201 && status != 429 && status != 503) other += count;
        state.counters["registered"] = statuses[201];
        state.counters["refused_429"] = statuses[429];
        state.counters["refused_503"] = statuses[503];
        state.counters["other"] = other;
        if (failures.load() > 0) state.SkipWithError("some calls failed");
    }
    if (!server.running()) state.SkipWithError("the server exited");
}

}  // namespace

BENCHMARK(BM_AuthorisedCallsDuringARegistrationFlood)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
