/*
 * Tests the HTTP transport end to end, with a real server on a loopback port and httplib clients
 * talking to it. The fixture mounts the transport on the server before starting it, and most tests
 * send requests through helpers that turn each response into a Reply. Two kinds of time are in
 * play: tests bring on idle eviction and keep-alive pings by advancing a manual clock and calling
 * tick(), while tool calls and closing connections take real time on other threads and have to be
 * polled for. A session id from initialize() ties later requests to their session. Teardown
 * releases the blocked tool, closes the transport and then stops the server.
 */
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "mcp/framework/SessionFixture.h"
#include "mcp/framework/StreamableHttpTransport.h"
#include "mcp/http/HttpServer.h"
#include "platform/Clock.h"
#include "platform/Thread.h"

namespace mcp::framework::test {
namespace {

// Accepts either form of answer. With it the tests get an event stream for a tool call and plain
// JSON for initialize and ping.
constexpr const char* BOTH = "application/json, text/event-stream";
// 65,536 bytes. The OversizedBody case sends one byte more, 65,537.
constexpr std::size_t BODY_LIMIT = 64 * 1024;

// What a test needs from one HTTP response. The status stays 0 when no response came at all, and
// sessionId is empty when the header is absent.
struct Reply {
    int status = 0;
    std::string body;
    std::string contentType;
    std::string sessionId;

    Json json() const { return Json::parse(body); }
    // The messages of an SSE body, in order.
    std::vector<Json> events() const {
        std::vector<Json> messages;
        std::size_t at = 0;
        // "data: " is six characters long. For `data: {}` at offset 0 the newline is at 8, so the
        // two characters from 6 are parsed; for an empty `data: ` it is at 6 and nothing is. The
        // search resumes at the newline, and a last line without one is read to the end of the
        // body. Each message must therefore stand on one line.
        while ((at = body.find("data: ", at)) != std::string::npos) {
            std::size_t end = body.find('\n', at);
            // The priming event carries no data.
            if (end > at + 6) messages.push_back(Json::parse(body.substr(at + 6, end - at - 6)));
            at = end;
        }
        return messages;
    }
};

class StreamableHttpTransportTest : public ::testing::Test {
protected:
    StreamableHttpTransportTest() : server_({"http-test", "1.0"}, "") {
        server_.addTool({"echo", "Echoes", Json::object()}, [](const CallToolRequest& r, RequestContext&) {
            return textResult(r.arguments ? (*r.arguments).value("text", "") : "none");
        });
        // Blocks in steps of 10 ms, at most 500 of them, so it gives up after about five seconds.
        // Between steps it looks at the thread's interrupt flag, and its text tells the test which
        // way it ended: released, interrupted or gave up.
        server_.addTool({"wait", "Reports progress, then waits until released", Json::object()},
                        [this](const CallToolRequest&, RequestContext& c) {
                            c.sendProgress(1, 2);
                            // Set after the progress report. Tests poll it to be sure that the
                            // handler is running before they go on; it is never reset, so it marks
                            // just the first call in a test.
                            started_.store(true);
                            for (int i = 0; i < 500; ++i) {
                                if (released_.wait_for(std::chrono::milliseconds(10)) == std::future_status::ready)
                                    return textResult("released");
                                if (platform::Thread::interrupted()) return textResult("interrupted");
                            }
                            return textResult("gave up");
                        });
        StreamableHttpSettings settings;
        settings.maxRequestBytes = BODY_LIMIT;
        // The keep-alive and idle times are measured against the manual clock handed to the
        // transport. Tests step it by 61,000 ms to pass the 60,000 ms idle limit.
        settings.keepAliveMillis = 15'000;
        settings.sessionIdleTimeoutMillis = 60'000;
        settings.maxSessions = MAX_SESSIONS;
        settings.allowedOrigins = {"http://mcp.example:7693"};
        transport_ = std::make_unique<StreamableHttpTransport>(server_, settings, clock_);
        transport_->mount(http_);
        // Port 0 lets the system choose a free port, so tests running side by side do not collide.
        // The number it returns is what the clients connect to.
        port_ = http_.bind("127.0.0.1", 0);
        http_.start();
    }
    ~StreamableHttpTransportTest() override {
        // The blocked tool goes first so that it returns instead of polling on, then the transport
        // ends its open streams, and the server stops last.
        release();
        transport_->close();
        http_.stop();
    }

    // Any method other than POST and DELETE is sent as GET. Each request has its own client, so
    // calls from several threads share no connection. The ten-second read time-out outlasts the
    // "wait" tool's five. Without a response the test is marked as failed but continues with a
    // Reply of status 0, because a function that returns a value cannot use a fatal assertion.
    Reply send(const std::string& method, const std::string& body, httplib::Headers headers = {}) {
        httplib::Client client("127.0.0.1", port_);
        client.set_read_timeout(10, 0);
        httplib::Result result = method == "POST"     ? client.Post("/mcp", headers, body, "application/json")
                                 : method == "DELETE" ? client.Delete("/mcp", headers)
                                                      : client.Get("/mcp", headers);
        Reply reply;
        if (!result) {
            ADD_FAILURE() << method << " failed: " << httplib::to_string(result.error());
            return reply;
        }
        reply.status = result->status;
        reply.body = result->body;
        reply.contentType = result->get_header_value("Content-Type");
        reply.sessionId = result->get_header_value("Mcp-Session-Id");
        return reply;
    }
    Reply post(const std::string& body, httplib::Headers headers = {}) { return send("POST", body, headers); }
    Reply post(const std::string& body, const std::string& session, const char* accept = BOTH) {
        return post(body, {{"Mcp-Session-Id", session}, {"Accept", accept}});
    }

    // Opens a session and returns the id that later requests must carry. It does not send the
    // initialized notification, so the tests also rely on calls being served without it.
    std::string initialize() {
        Reply reply = post(request(0, "initialize", {{"protocolVersion", "2025-06-18"}}), {{"Accept", BOTH}});
        EXPECT_EQ(reply.status, 200) << reply.body;
        EXPECT_EQ(reply.json()["result"]["protocolVersion"], "2025-06-18");
        EXPECT_EQ(reply.sessionId.size(), 32u);
        return reply.sessionId;
    }
    void expectServing(const std::string& session) {
        Reply reply = post(request(99, "ping"), session);
        EXPECT_EQ(reply.status, 200);
        // Compares the body as text, which fixes the order of the members and the lack of spaces
        // as well as the values.
        EXPECT_EQ(reply.body, R"({"jsonrpc":"2.0","id":99,"result":{}})");
    }

    void release() {
        // Both a test and the destructor may call this, and a promise throws when it is set twice;
        // the exchange lets the first caller alone through.
        if (!releasedOnce_.exchange(true)) release_.set_value();
    }
    // Lets idle time pass round after round until the transport holds `count` sessions; false when
    // it never does within a few seconds of real time (what ends the idling is seen by the server's
    // own threads).
    bool idleUntil(std::size_t count) {
        for (int round = 0; round < 500; ++round) {
            // One second past the idle limit, so one tick is enough to evict a session that
            // nothing keeps busy. Sessions still held by a call or stream are retried in the next
            // round.
            clock_.advance(61'000);
            transport_->tick();
            if (transport_->sessionCount() == count) return true;
            platform::Thread::sleepFor(10);
        }
        return false;
    }

    // The expected message in the session cap test spells this number out as "at most 3", so the
    // two must change together.
    static constexpr std::size_t MAX_SESSIONS = 3;

    McpServer server_;
    platform::ManualClock clock_;
    std::atomic<bool> releasedOnce_{false};
    std::promise<void> release_;
    // A shared future can be waited on by any number of calls, so "wait" may run more than once in
    // a test. Its initializer uses release_, which must therefore be declared before it.
    std::shared_future<void> released_ = release_.get_future().share();
    std::atomic<bool> started_{false};
    std::unique_ptr<StreamableHttpTransport> transport_;
    // Declared after transport_ and so destroyed before it, while the transport mounted on it
    // still exists.
    mcp::http::HttpServer http_;
    int port_ = 0;
};

TEST_F(StreamableHttpTransportTest, InitializeIssuesASessionAndARefusedOneLeavesNone) {
    std::string first = initialize();
    std::string second = initialize();
    EXPECT_NE(first, second);
    EXPECT_EQ(transport_->sessionCount(), 2u);

    // Lacks a protocolVersion. The refusal is a JSON-RPC error inside a 200 response; what shows
    // that no session was made is the missing id header and the unchanged count.
    Reply refused = post(request(1, "initialize", {{"capabilities", Json::object()}}), {{"Accept", BOTH}});
    EXPECT_EQ(refused.status, 200);
    EXPECT_EQ(refused.json()["error"]["code"], JsonRpc::INVALID_PARAMS);
    EXPECT_EQ(refused.sessionId, "");
    EXPECT_EQ(transport_->sessionCount(), 2u);
}

// One request that must be refused, with the HTTP status and the JSON-RPC code expected. A flag
// asks for the session header because the id is not known until the test has opened its session.
struct Refusal {
    const char* name;
    std::string body;
    httplib::Headers headers;
    bool withSession;
    int status;
    int code;  // 0: no JSON-RPC body expected
};

class RefusalTest : public StreamableHttpTransportTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(RefusalTest, GetsItsStatusAndTheServerKeepsServing) {
    const Refusal& refusal = GetParam();
    std::string session = initialize();
    httplib::Headers headers = refusal.headers;
    if (refusal.withSession) headers.emplace("Mcp-Session-Id", session);
    Reply reply = post(refusal.body, headers);
    EXPECT_EQ(reply.status, refusal.status) << reply.body;
    // Code 0 marks a refusal whose body need not be JSON, so it is not parsed.
    if (refusal.code != 0) {
        Json body = reply.json();
        EXPECT_EQ(body["error"]["code"], refusal.code) << reply.body;
        // The cases that carry a readable id all use 1. Null is accepted too, since some requests
        // are refused before their id is read.
        EXPECT_TRUE(body["id"].is_null() || body["id"] == 1) << reply.body;
    }
    expectServing(session);
}

const std::string PING = request(1, "ping");

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusalTest,
    ::testing::Values(
        Refusal{"NoSessionId", PING, {}, false, 400, -32000},
        Refusal{"UnknownSessionId", PING, {{"Mcp-Session-Id", "0123"}}, false, 404, -32001},
        Refusal{"UnsupportedVersionHeader", PING, {{"MCP-Protocol-Version", "1900-01-01"}}, true, 400, -32000},
        Refusal{"ForeignOrigin", PING, {{"Origin", "http://evil.example"}}, true, 403, -32000},
        Refusal{"LookalikeLoopbackOrigin", PING, {{"Origin", "http://127.0.0.1.evil.example"}}, true, 403, -32000},
        Refusal{"OwnHostOnAnotherPort", PING, {{"Origin", "http://mcp.example:8080"}}, true, 403, -32000},
        Refusal{"NullOrigin", PING, {{"Origin", "null"}}, true, 403, -32000},
        Refusal{"MalformedJson", R"({"jsonrpc":"2.0",)", {}, true, 400, JsonRpc::PARSE_ERROR},
        // The parser's message quotes the bad byte; the answer is still JSON.
        Refusal{"InvalidUtf8",
                "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\",\"params\":{\"s\":\"\xff\"}}",
                {},
                true,
                400,
                JsonRpc::PARSE_ERROR},
        Refusal{"InitializeOnASession",
                request(1, "initialize", {{"protocolVersion", "2025-06-18"}}),
                {},
                true,
                400,
                JsonRpc::INVALID_REQUEST},
        Refusal{"NumberOverflow",
                R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"n":-1e999}})",
                {},
                true,
                400,
                JsonRpc::PARSE_ERROR},
        Refusal{"NotAnObject", "42", {}, true, 400, JsonRpc::INVALID_REQUEST},
        Refusal{
            "NestedTooDeeply", std::string(600, '[') + std::string(600, ']'), {}, true, 400, JsonRpc::INVALID_REQUEST},
        Refusal{"OversizedBody", std::string(BODY_LIMIT + 1, ' '), {}, true, 413, 0},
        Refusal{"UnknownMethod", request(1, "nope/nope"), {}, true, 200, JsonRpc::METHOD_NOT_FOUND},
        Refusal{"BadParams",
                request(1, "tools/call", {{"arguments", Json::object()}}),
                {},
                true,
                200,
                JsonRpc::INVALID_PARAMS},
        Refusal{"BatchInARevisionWithout", "[" + PING + "]", {}, true, 200, JsonRpc::INVALID_REQUEST}),
    [](const auto& info) { return info.param.name; });

TEST_F(StreamableHttpTransportTest, AcceptsLoopbackAndOwnOrigins) {
    std::string session = initialize();
    for (const char* origin : {"http://localhost:6274", "http://127.0.0.1", "https://127.9.8.7:443", "http://[::1]:80",
                               "http://MCP.example:7693/"}) {
        Reply reply = post(PING, {{"Mcp-Session-Id", session}, {"Origin", origin}});
        EXPECT_EQ(reply.status, 200) << origin << ": " << reply.body;
    }
}

TEST(LoopbackOriginTest, NamesOnlyLoopbackHostsWithAnOptionalPort) {
    for (const char* yes : {"http://localhost", "http://localhost:1", "https://127.0.0.1:7693", "http://127.255.0.1",
                            "http://[::1]", "HTTP://LOCALHOST:80"})
        EXPECT_TRUE(StreamableHttpTransport::isLoopbackOrigin(yes)) << yes;
    for (const char* no :
         {"", "null", "localhost", "ftp://localhost", "http://localhost.evil.example",
          "http://localhost:80@evil.example", "http://localhost/path", "http://127.0.0.1:", "http://128.0.0.1",
          "http://127.0.0", "http://127.0.0.1.2", "http://127.0.0.1000", "http://[::2]", "http://[::1"})
        EXPECT_FALSE(StreamableHttpTransport::isLoopbackOrigin(no)) << no;
}

// Clients of revision 2025-11-25 get the priming event (an id, the reconnection delay, no data)
// first on every stream; older clients, which would take it for a broken message, do not.
TEST_F(StreamableHttpTransportTest, StreamsOfRecentRevisionsStartWithThePrimingEvent) {
    std::string session = initialize();
    release();
    // The session itself was opened with 2025-06-18, so it is the header on each request that
    // decides whether the priming event is sent.
    for (const char* revision : {"2025-11-25", "2025-06-18"}) {
        Reply reply = post(request(5, "tools/call", {{"name", "echo"}, {"arguments", {{"text", "x"}}}}),
                           {{"Mcp-Session-Id", session}, {"Accept", BOTH}, {"MCP-Protocol-Version", revision}});
        EXPECT_EQ(reply.status, 200);
        // Compares two truth values, so it checks both directions: the event must be there for
        // 2025-11-25 and must be missing for the older revision.
        EXPECT_EQ(reply.body.starts_with("id: 0\nretry: 3000\ndata: \n\n"), std::string(revision) == "2025-11-25")
            << revision << ": " << reply.body;
        ASSERT_EQ(reply.events().size(), 1u) << reply.body;
        EXPECT_EQ(reply.events()[0]["result"]["content"][0]["text"], "x");
    }
}

TEST_F(StreamableHttpTransportTest, NotificationsAndResponsesGet202WithNoBody) {
    std::string session = initialize();
    Reply initialized = post(R"({"jsonrpc":"2.0","method":"notifications/initialized"})", session);
    EXPECT_EQ(initialized.status, 202);
    EXPECT_EQ(initialized.body, "");
    // The server never sent a request 77, yet the stray response is accepted with 202 like any
    // other.
    Reply response = post(R"({"jsonrpc":"2.0","id":77,"result":{}})", session);
    EXPECT_EQ(response.status, 202);
}

TEST_F(StreamableHttpTransportTest, AToolCallStreamsItsProgressThenItsAnswer) {
    std::string session = initialize();
    // Released before the call, so the tool reports its progress and then returns at its first
    // check.
    release();
    Reply reply = post(request(5, "tools/call", {{"name", "wait"}, {"_meta", {{"progressToken", "t"}}}}), session);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.contentType, "text/event-stream");
    std::vector<Json> events = reply.events();
    ASSERT_EQ(events.size(), 2u) << reply.body;
    EXPECT_EQ(events[0]["method"], "notifications/progress");
    EXPECT_EQ(events[0]["params"]["progressToken"], "t");
    EXPECT_EQ(events[1]["id"], 5);
    EXPECT_EQ(events[1]["result"]["content"][0]["text"], "released");

    // A client that takes only JSON gets the answer alone.
    Reply json = post(request(6, "tools/call", {{"name", "echo"}, {"arguments", {{"text", "hi"}}}}), session,
                      "application/json");
    EXPECT_EQ(json.contentType, "application/json");
    EXPECT_EQ(json.json()["result"]["content"][0]["text"], "hi");
}

TEST_F(StreamableHttpTransportTest, ASlowCallOnOneSessionDoesNotHoldUpAnother) {
    std::string slow = initialize();
    std::string other = initialize();
    // post() blocks until the answer has arrived, so the slow call needs a thread of its own.
    auto call = std::async(std::launch::async, [&] {
        return post(request(1, "tools/call", {{"name", "wait"}}), slow);
    });
    while (!started_.load())
        platform::Thread::sleepFor(5);
    Reply echo = post(request(2, "tools/call", {{"name", "echo"}, {"arguments", {{"text", "quick"}}}}), other,
                      "application/json");
    EXPECT_EQ(echo.json()["result"]["content"][0]["text"], "quick");
    expectServing(slow);
    // A wait of zero only asks for the state: the slow call must still be running after both
    // sessions have been served. This shows that the quick answers did not come merely because the
    // slow one had ended.
    EXPECT_EQ(call.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    release();
    EXPECT_EQ(call.get().events().back()["result"]["content"][0]["text"], "released");
}

TEST_F(StreamableHttpTransportTest, DeleteEndsTheSessionAndARunningCallsRequest) {
    std::string session = initialize();
    auto call = std::async(std::launch::async, [&] {
        return post(request(1, "tools/call", {{"name", "wait"}}), session, "application/json");
    });
    while (!started_.load())
        platform::Thread::sleepFor(5);
    Reply deleted = send("DELETE", "", {{"Mcp-Session-Id", session}});
    EXPECT_EQ(deleted.status, 200);
    // The waiting request ends with the session: its call is interrupted and still answered.
    ASSERT_EQ(call.wait_for(std::chrono::seconds(3)), std::future_status::ready);
    Reply answer = call.get();
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.json()["result"]["content"][0]["text"], "interrupted");
    // An id that no longer names a session gets 404, while a request with no id at all gets 400.
    EXPECT_EQ(post(PING, session).status, 404);
    EXPECT_EQ(send("DELETE", "", {{"Mcp-Session-Id", session}}).status, 404);
    EXPECT_EQ(send("DELETE", "").status, 400);
    EXPECT_EQ(transport_->sessionCount(), 0u);
}

TEST_F(StreamableHttpTransportTest, IdleSessionsAreEvictedButNotWhileACallRuns) {
    std::string idle = initialize();
    std::string busy = initialize();
    auto call = std::async(std::launch::async, [&] {
        return post(request(1, "tools/call", {{"name", "wait"}}), busy);
    });
    while (!started_.load())
        platform::Thread::sleepFor(5);
    // Checks both sides of the 60,000 ms limit: at 59,000 both sessions remain, and 2,000 more
    // makes 61,000, which evicts the idle one. The other is just as old but has a call running.
    clock_.advance(59'000);
    transport_->tick();
    EXPECT_EQ(transport_->sessionCount(), 2u);
    clock_.advance(2'000);
    transport_->tick();
    EXPECT_EQ(transport_->sessionCount(), 1u);
    EXPECT_EQ(post(PING, idle).status, 404);
    release();
    EXPECT_EQ(call.get().status, 200);
    expectServing(busy);
}

TEST_F(StreamableHttpTransportTest, AnOpenStreamOrARunningCallKeepsASessionFromIdling) {
    std::string streaming = initialize();
    std::string calling = initialize();
    std::promise<void> opened;
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        httplib::Client client("127.0.0.1", port_);
        bool primed = false;
        // Asks for revision 2025-11-25 so that the priming event arrives as soon as the stream
        // opens. The callback runs for each piece of data, so `primed` keeps the promise from
        // being set twice. `stop` is looked at only when data arrives, and returning false then
        // ends the stream.
        client.Get(
            "/mcp",
            {{"Mcp-Session-Id", streaming}, {"Accept", "text/event-stream"}, {"MCP-Protocol-Version", "2025-11-25"}},
            [&](const char*, std::size_t) {
                if (!primed) opened.set_value();
                primed = true;
                return !stop.load();
            });
    });
    // A failed assertion leaves early: closing the transport ends the stream the reader waits on.
    struct Joined {
        std::thread& thread;
        StreamableHttpTransport& transport;
        ~Joined() {
            if (!thread.joinable()) return;
            transport.close();
            thread.join();
        }
    } joined{reader, *transport_};
    ASSERT_EQ(opened.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
    {
        // The client gives up on the call's answer; the call goes on.
        httplib::Client client("127.0.0.1", port_);
        // 300,000 microseconds, or 0.3 seconds. The tool has not been released and would wait for
        // about five seconds, so the client gives up first.
        client.set_read_timeout(0, 300'000);
        httplib::Result gone = client.Post("/mcp", {{"Mcp-Session-Id", calling}, {"Accept", BOTH}},
                                           request(1, "tools/call", {{"name", "wait"}}), "application/json");
        // The request may fail outright or yield a partial stream; either is fine as long as the
        // tool's answer is not in it.
        EXPECT_FALSE(gone && gone->body.find("released") != std::string::npos);
    }
    ASSERT_TRUE(started_.load());
    // However long that lasts, neither session is idle. Idle time passes round after round until
    // the server has seen the POST's connection go (the GET stream's is the one left open), and
    // once more after that: from then on only the running call keeps its session.
    bool postGone = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (int round = 0; !postGone && std::chrono::steady_clock::now() < deadline; ++round) {
        // Read before the clock moves, so the round that first sees the connection gone still
        // advances and ticks once more before the loop ends.
        postGone = http_.connectionCount() == 1;
        clock_.advance(61'000);
        transport_->tick();
        ASSERT_EQ(transport_->sessionCount(), 2u) << "round " << round;
        if (!postGone) platform::Thread::sleepFor(10);
    }
    ASSERT_TRUE(postGone) << "the server never saw the POST's connection go; " << http_.connectionCount()
                          << " connections open";
    expectServing(streaming);
    expectServing(calling);

    // The call ends and the stream closes (at its next keep-alive comment): both sessions idle
    // and go.
    release();
    stop.store(true);
    EXPECT_TRUE(idleUntil(0)) << transport_->sessionCount() << " sessions left";
    // The thread uses `stop` and `opened`, which are locals of this test, so it has to end before
    // they do.
    reader.join();
    EXPECT_EQ(post(PING, streaming).status, 404);
    EXPECT_EQ(post(PING, calling).status, 404);
}

TEST_F(StreamableHttpTransportTest, AnInitializeBeyondTheSessionCapIsRefusedUntilASessionEnds) {
    std::vector<std::string> sessions;
    for (std::size_t i = 0; i < MAX_SESSIONS; ++i)
        sessions.push_back(initialize());
    // The refusal must tell the client how to get a place: end a session or wait for one to
    // expire.
    const std::string full =
        "Service Unavailable: too many sessions (at most 3); end an unused one with DELETE or wait until an idle "
        "one expires";
    Reply refused = post(request(0, "initialize", {{"protocolVersion", "2025-06-18"}}), {{"Accept", BOTH}});
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(refused.json()["error"]["message"], full);
    EXPECT_EQ(refused.sessionId, "");
    EXPECT_EQ(transport_->sessionCount(), MAX_SESSIONS);
    for (const std::string& session : sessions)
        expectServing(session);

    // An ended session frees its place, and so does an expired one.
    EXPECT_EQ(send("DELETE", "", {{"Mcp-Session-Id", sessions[0]}}).status, 200);
    // Takes the place just freed, which brings the count back to three, so the next initialize is
    // refused again.
    sessions[0] = initialize();
    EXPECT_EQ(post(request(0, "initialize", {{"protocolVersion", "2025-06-18"}}), {{"Accept", BOTH}}).status, 503);
    ASSERT_TRUE(idleUntil(0));
    initialize();
    EXPECT_EQ(transport_->sessionCount(), 1u);
}

TEST_F(StreamableHttpTransportTest, TheGetStreamCarriesKeepAlivePingsThatThePeerAnswers) {
    std::string session = initialize();
    std::promise<Json> firstMessage;
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        httplib::Client client("127.0.0.1", port_);
        std::string seen;
        bool delivered = false;
        client.Get("/mcp", {{"Mcp-Session-Id", session}, {"Accept", "text/event-stream"}},
                   [&](const char* data, std::size_t length) {
                       // Data may arrive in pieces that split an event, so they are gathered until
                       // a blank line closes the first one. The request names no revision and the
                       // session has 2025-06-18, so no priming event comes and the first data is a
                       // real message.
                       seen.append(data, length);
                       std::size_t at = seen.find("data: ");
                       std::size_t end = at == std::string::npos ? at : seen.find("\n\n", at);
                       if (!delivered && end != std::string::npos) {
                           firstMessage.set_value(Json::parse(seen.substr(at + 6, end - at - 6)));
                           delivered = true;
                       }
                       return !stop.load();
                   });
    });
    // A ping is due now, but only a session with an open stream gets one.
    clock_.advance(15'000);
    std::future<Json> pinged = firstMessage.get_future();
    for (int i = 0; i < 200 && pinged.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready; ++i) {
        transport_->tick();
        platform::Thread::sleepFor(10);
    }
    ASSERT_EQ(pinged.wait_for(std::chrono::seconds(2)), std::future_status::ready);
    Json ping = pinged.get();
    EXPECT_EQ(ping["method"], "ping");
    ASSERT_TRUE(ping.contains("id"));
    // The client answers the ping with a POST of its own, carrying the same id; a response gets
    // 202 and no reply message.
    Reply answer = post(Json{{"jsonrpc", "2.0"}, {"id", ping["id"]}, {"result", Json::object()}}.dump(), session);
    EXPECT_EQ(answer.status, 202);

    // Closing the transport ends the open stream, and later requests are refused.
    stop.store(true);
    transport_->close();
    reader.join();
    // A closed transport answers 503 even for an id it had issued, unlike an ended session on an
    // open transport, which gives 404.
    EXPECT_EQ(post(PING, session).status, 503);
}

}  // namespace
}  // namespace mcp::framework::test
