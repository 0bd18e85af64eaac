// What 200 tool calls at once cost through the real tolvane-mcp program: over streamable HTTP on
// one session, over HTTP on twenty sessions (ten calls each), and over stdio on one session, each
// call an ssh_status (answered from the server's own table, so the figures are of the transport
// and the tool pipeline, not of sshd). Every call's latency runs from its request going out to its
// answer arriving.
//
// Counters: p50_ms and p99_ms of the calls' latencies over all iterations, wall_ms for the 200.
#include <benchmark/benchmark.h>
#include <httplib.h>

// clang-format off
// Asio (for the stdio driver's socket) uses std::exchange without including <utility> itself.
#include <utility>
#include <boost/asio.hpp>
// clang-format on

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <istream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/SshdPeer.h"
#include "support/TempDir.h"

namespace {

using Json = nlohmann::json;
using test_support::SshdPeer;
using Clock = std::chrono::steady_clock;

// Sizes the client list, the threads and the id range of an iteration. The benchmark names spell
// out 200 and do not follow a change here.
constexpr int CALLS = 200;

Json connectArguments(const SshdPeer& sshd) {
    return Json{{"host", "127.0.0.1"},
                {"port", sshd.port()},
                {"username", sshd.userName()},
                {"privateKeyPath", sshd.userKeyPath().string()}};
}

// Builds a request that expects an answer. Notifications carry no id, so callers write those by
// hand.
Json rpc(int id, const std::string& method, Json params) {
    return Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}};
}

Json initializeParams() {
    // headersFor repeats this version string in a header; change both together.
    return Json{{"protocolVersion", "2025-06-18"},
                {"capabilities", Json::object()},
                {"clientInfo", {{"name", "concurrency-bench"}, {"version", "1.0"}}}};
}

// The answer in a JSON or SSE body.
Json answerOf(const std::string& body) {
    // Searches from the end, so earlier events in an SSE body are passed over and the last one is
    // parsed.
    std::size_t at = body.rfind("data: {");
    // Skips the six characters of "data: " and stops before the newline: a match at 15 with the
    // newline at 40 takes 19 characters from 21. With no newline, substr clamps the huge count to
    // the end of the body.
    return Json::parse(at == std::string::npos ? body : body.substr(at + 6, body.find('\n', at) - at - 6));
}

struct Latencies {
    std::vector<double> millis;
    // Sorts in place and picks by index: 1000 samples give indices 500 and 990. With no samples
    // the counters stay unset.
    void report(benchmark::State& state) {
        std::sort(millis.begin(), millis.end());
        if (millis.empty()) return;
        state.counters["p50_ms"] = millis[millis.size() / 2];
        state.counters["p99_ms"] = millis[std::min(millis.size() - 1, millis.size() * 99 / 100)];
    }
};

double since(Clock::time_point begin) {
    return std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
}

// Owns what an HTTP run needs: a scratch directory, an sshd to connect to and the server program.
// HOME and the known-hosts path point into the scratch directory, which keeps the user's own files
// out of the run.
class HttpPeers {
public:
    HttpPeers()
        : sshd(options()),
          port(test_support::freePorts(1).front()),
          server("tolvane-mcp-http",
                 "exec env -u MCP_TOKEN HOME=" + test_support::shellQuote(dir.path().string()) +
                     " TOLVANE_KNOWN_HOSTS=" + test_support::shellQuote((dir / "known_hosts").string()) + " " +
                     test_support::shellQuote(TOLVANE_MCP_PROGRAM) + " --mode http --host 127.0.0.1 --port " +
                     std::to_string(port) + " --no-update-check",
                 dir.path()) {
        // Returns only after the wait for the port, so openSession can connect at once.
        test_support::awaitListening(port, server);
    }
    // Static, so it can run while the members are being initialised and the stdio benchmark can
    // use the same sshd settings.
    static SshdPeer::Options options() {
        SshdPeer::Options o;
        o.config = {"LogLevel ERROR", "MaxStartups 200"};
        return o;
    }

    // Members are initialised in this order and destroyed in reverse. The server's command line
    // uses dir and port, so both must stay declared before it.
    test_support::TempDir dir{"mcp-concurrency-bench"};
    SshdPeer sshd;
    int port;
    test_support::PeerProcess server;
};

struct HttpSession {
    std::string id;
    std::string sshHandle;
};

httplib::Headers headersFor(const std::string& session) {
    httplib::Headers headers{{"Accept", "application/json, text/event-stream"}};
    // An empty session marks the initialize request, sent before the server has assigned an id.
    if (!session.empty()) {
        headers.emplace("Mcp-Session-Id", session);
        headers.emplace("MCP-Protocol-Version", "2025-06-18");
    }
    return headers;
}

// Runs the handshake in its required order: initialize yields the session id, the initialized
// notification follows, and only then does ssh_connect yield the handle for later calls.
HttpSession openSession(int port, const SshdPeer& sshd) {
    httplib::Client http("127.0.0.1", port);
    http.set_read_timeout(60, 0);
    auto init = http.Post("/mcp", headersFor(""), rpc(0, "initialize", initializeParams()).dump(), "application/json");
    if (!init || init->status != 200) throw std::runtime_error("initialize failed");
    HttpSession session{init->get_header_value("Mcp-Session-Id"), ""};
    http.Post("/mcp", headersFor(session.id), R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
              "application/json");
    auto connected =
        http.Post("/mcp", headersFor(session.id),
                  rpc(1, "tools/call", {{"name", "ssh_connect"}, {"arguments", connectArguments(sshd)}}).dump(),
                  "application/json");
    if (!connected) throw std::runtime_error("ssh_connect failed");
    // If the tool gave no handle, this holds null and the conversion to string throws.
    session.sshHandle = answerOf(connected->body)["result"]["structuredContent"]["sshHandle"];
    return session;
}

void concurrentHttpCalls(benchmark::State& state, int sessionCount) {
    HttpPeers peers;
    std::vector<HttpSession> sessions;
    for (int i = 0; i < sessionCount; ++i)
        sessions.push_back(openSession(peers.port, peers.sshd));
    // One client per call, because a shared client would queue the requests. They live outside the
    // timed loop so that connections can be reused between iterations.
    std::vector<std::unique_ptr<httplib::Client>> clients;
    for (int i = 0; i < CALLS; ++i) {
        clients.push_back(std::make_unique<httplib::Client>("127.0.0.1", peers.port));
        clients.back()->set_keep_alive(true);
        clients.back()->set_read_timeout(60, 0);
    }
    Latencies latencies;
    std::mutex mutex;
    // Continues across iterations, so ids do not repeat, and starts above the setup ids 0 and 1.
    int nextId = 100;
    for (auto _ : state) {
        std::atomic<int> failures{0};
        std::vector<std::thread> threads;
        auto begin = Clock::now();
        for (int i = 0; i < CALLS; ++i) {
            // Deals calls out in turn: with 20 sessions, calls 0, 20, 40 and so on share the
            // first, ten calls in total.
            const HttpSession& session = sessions[static_cast<std::size_t>(i % sessionCount)];
            // Built on the launching thread, since nextId is a plain int without a lock.
            std::string body =
                rpc(nextId++, "tools/call", {{"name", "ssh_status"}, {"arguments", {{"sshHandle", session.sshHandle}}}})
                    .dump();
            threads.emplace_back([&, i, body = std::move(body)] {
                auto sent = Clock::now();
                auto reply = clients[static_cast<std::size_t>(i)]->Post("/mcp", headersFor(session.id), body,
                                                                        "application/json");
                // Taken before the answer is parsed and before the lock, so neither adds to the
                // latency.
                double took = since(sent);
                // A result lacking isError counts as a failure too. Failed calls add no latency
                // sample.
                if (!reply || reply->status != 200 || answerOf(reply->body)["result"].value("isError", true)) {
                    ++failures;
                    return;
                }
                std::lock_guard lock(mutex);
                latencies.millis.push_back(took);
            });
        }
        for (auto& thread : threads)
            thread.join();
        // Includes starting and joining the threads. Each iteration overwrites the value, so the
        // last one is reported.
        state.counters["wall_ms"] = since(begin);
        if (failures.load() > 0) state.SkipWithError("some calls failed");
    }
    latencies.report(state);
}

void BM_Http200CallsOneSession(benchmark::State& state) {
    concurrentHttpCalls(state, 1);
}
void BM_Http200CallsTwentySessions(benchmark::State& state) {
    concurrentHttpCalls(state, 20);
}

// The program over stdio, reached through socat so the driver can hold the pipe as a socket
// (each connection gets a program of its own; the readiness probe's ends with the probe).
void BM_Stdio200CallsOneSession(benchmark::State& state) {
    test_support::TempDir dir("mcp-concurrency-bench-stdio");
    SshdPeer sshd(HttpPeers::options());
    int port = test_support::freePorts(1).front();
    test_support::PeerProcess bridge(
        "socat",
        "exec env -u MCP_TOKEN HOME=" + test_support::shellQuote(dir.path().string()) +
            " TOLVANE_KNOWN_HOSTS=" + test_support::shellQuote((dir / "known_hosts").string()) +
            " socat TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr,fork " +
            test_support::shellQuote(std::string("EXEC:") + TOLVANE_MCP_PROGRAM + " --no-update-check"),
        dir.path());
    test_support::awaitListening(port, bridge);

    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
    // Without this, Nagle's algorithm could hold back small requests and inflate the latencies.
    socket.set_option(boost::asio::ip::tcp::no_delay(true));
    std::mutex mutex;
    std::map<int, Clock::time_point> sentAt;
    std::map<int, Json> answers;
    std::map<int, Clock::time_point> arrivedAt;
    std::condition_variable arrived;
    std::thread reader([&] {
        boost::asio::streambuf buffer;
        boost::system::error_code ec;
        while (true) {
            // One read may bring in several lines. getline takes the first, and the rest stay in
            // the buffer for the next pass.
            boost::asio::read_until(socket, buffer, '\n', ec);
            if (ec) return;
            std::istream in(&buffer);
            std::string line;
            std::getline(in, line);
            // With exceptions off, bad JSON gives a discarded value, which fails the object test
            // below and is printed to stderr.
            Json message = Json::parse(line, nullptr, false);
            if (!message.is_object() || !message.contains("id") || !message["id"].is_number_integer()) {
                std::fprintf(stderr, "stdio: %s\n", line.c_str());
                continue;
            }
            // Stamped before locking, so waiting for the mutex does not count as latency.
            auto now = Clock::now();
            int id = message["id"].get<int>();
            std::lock_guard lock(mutex);
            arrivedAt[id] = now;
            answers[id] = std::move(message);
            arrived.notify_all();
        }
    });
    // dump() without an indent emits no raw newline, so the one added here ends the message.
    auto send = [&](const Json& message) {
        std::string line = message.dump() + "\n";
        boost::asio::write(socket, boost::asio::buffer(line));
    };
    // Waits up to 60 seconds. After a timeout, the lookup inserts and returns null.
    auto await = [&](int id) {
        std::unique_lock lock(mutex);
        arrived.wait_for(lock, std::chrono::seconds(60), [&] { return answers.contains(id); });
        return answers[id];
    };
    send(rpc(0, "initialize", initializeParams()));
    await(0);
    send(Json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
    send(rpc(1, "tools/call", {{"name", "ssh_connect"}, {"arguments", connectArguments(sshd)}}));
    std::string sshHandle = await(1)["result"]["structuredContent"]["sshHandle"];

    Latencies latencies;
    int nextId = 100;
    for (auto _ : state) {
        int first = nextId;
        auto begin = Clock::now();
        for (int i = 0; i < CALLS; ++i) {
            int id = nextId++;
            {
                // The inner scope frees the mutex before the write, so the reader can record
                // answers while requests are still going out.
                std::lock_guard lock(mutex);
                sentAt[id] = Clock::now();
            }
            send(rpc(id, "tools/call", {{"name", "ssh_status"}, {"arguments", {{"sshHandle", sshHandle}}}}));
        }
        std::unique_lock lock(mutex);
        // Answers may arrive in any order, so the whole id range of this iteration is checked at
        // each wake-up.
        arrived.wait_for(lock, std::chrono::seconds(60), [&] {
            for (int id = first; id < nextId; ++id)
                if (!answers.contains(id)) return false;
            return true;
        });
        state.counters["wall_ms"] = since(begin);
        for (int id = first; id < nextId; ++id) {
            if (!answers.contains(id)) {
                state.SkipWithError("a call got no answer");
                break;
            }
            latencies.millis.push_back(std::chrono::duration<double, std::milli>(arrivedAt[id] - sentAt[id]).count());
        }
    }
    boost::system::error_code ignored;
    // Ends the reader's blocking read with an error, which lets its loop return. Joining without
    // this could wait forever.
    socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
    reader.join();
    latencies.report(state);
}

}  // namespace

// Five iterations of 200 calls give up to 1000 samples for the percentiles. Real time is used
// because the work happens in other threads and processes.
BENCHMARK(BM_Http200CallsOneSession)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_Http200CallsTwentySessions)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_Stdio200CallsOneSession)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
