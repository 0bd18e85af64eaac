/*
 * Feeds JSON-RPC text straight into a session through handleMessage and checks what it writes
 * back, with no real transport in between. The fixture's writer callback stores replies, progress
 * notifications and tool answers in one Outbox, so tests pick messages by arrival position; after
 * initialize() has run, index 0 is its reply. Tool calls run alongside message handling, which is
 * why tests wait for a total number of messages before they look. Tests that must control time or
 * the writer's result build a second session on the same server with their own clock or callback.
 * Teardown frees a blocked tool before it closes the session.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>

#include "mcp/framework/McpSession.h"
#include "mcp/framework/SessionFixture.h"
#include "platform/Clock.h"
#include "platform/Thread.h"

namespace mcp::framework::test {
namespace {

class McpSessionTest : public ::testing::Test {
protected:
    McpSessionTest() : server_({"test-server", "9.9"}, "Use the echo tool.") {
        server_.addTool({"echo", "Echoes", Json::parse(R"({"type":"object","properties":{"text":{"type":"string"}}})")},
                        [](const CallToolRequest& r, RequestContext&) {
                            // Arguments are optional in a call, so the handler tests for them
                            // before it dereferences; a call without them gets "none".
                            return textResult(r.arguments ? (*r.arguments)["text"].get<std::string>() : "none");
                        });
        // A handler's exception is expected to reach the client as an ordinary result with isError
        // true and the exception's text, here "boom", and not as a JSON-RPC error.
        server_.addTool(
            {"fails", "Throws", Json::object()},
            [](const CallToolRequest&, RequestContext&) -> CallToolResult { throw std::runtime_error("boom"); });
        // Reports progress before it blocks, so a test that passes a progress token can tell from
        // the outbox that the handler is running. A promise hands out its future once, so a test
        // can call this tool a single time. The wait is bounded: after two seconds the tool
        // answers even if nobody released it.
        server_.addTool({"wait", "Waits until released", Json::object()},
                        [this](const CallToolRequest&, RequestContext& c) {
                            c.sendProgress(1, 2);
                            release_.get_future().wait_for(std::chrono::seconds(2));
                            return textResult("released");
                        });
        server_.addTool({"sleep", "Sleeps 300 ms", Json::object()}, [](const CallToolRequest&, RequestContext&) {
            platform::Thread::sleepFor(300);
            return textResult("slept");
        });
        server_.addResource({"test://note", "note", "A note", "text/plain"}, [](const std::string& uri) {
            return std::vector<ResourceContents>{{uri, "text/plain", "hello"}};
        });
        session_ = std::make_unique<McpSession>(server_, [this](const std::string& t) { return outbox_.write(t); });
    }
    ~McpSessionTest() override {
        // Released before close() so that a handler still blocked in "wait" can return at once. A
        // second set_value() throws, and an exception must not leave a destructor, hence the
        // catch.
        try {
            release_.set_value();
        } catch (const std::future_error&) {
            // already released by the test
        }
        session_->close();
    }

    // Adds exactly one message to the outbox: the reply to request 0. Waiting for it before going
    // on fixes its position, so replies to later requests start at the next index. The count is
    // taken relative to the current size, and the closing notification draws no reply.
    void initialize(const std::string& version = "2025-06-18") {
        std::size_t before = outbox_.size();
        session_->handleMessage(
            request(0, "initialize", {{"protocolVersion", version}, {"capabilities", Json::object()}}));
        outbox_.await(before + 1);
        session_->handleMessage(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
    }

    McpServer server_;
    Outbox outbox_;
    std::promise<void> release_;
    // Declared last and so destroyed first: its writer uses outbox_ and the "wait" handler uses
    // release_, and both must outlive it.
    std::unique_ptr<McpSession> session_;
};

// One bad message with the error code and id its reply must carry. The id is null where the
// message has no usable one, for example when it does not parse or its id is an object or a
// fraction.
struct ErrorCase {
    const char* name;
    std::string message;
    int code;
    Json id;
};

class JsonRpcErrorTest : public McpSessionTest, public ::testing::WithParamInterface<ErrorCase> {};

// Expects three messages: the initialize reply, the error, and the answer to ping 99. The ping
// shows that the bad message did not end the session or leave it unable to answer.
TEST_P(JsonRpcErrorTest, AnswersTheErrorAndKeepsServing) {
    initialize();
    session_->handleMessage(GetParam().message);
    session_->handleMessage(request(99, "ping"));
    auto messages = outbox_.await(3);
    ASSERT_EQ(messages.size(), 3u);
    const Json& reply = messages[1];
    EXPECT_EQ(reply["jsonrpc"], "2.0");
    EXPECT_EQ(reply["error"]["code"], GetParam().code) << reply.dump();
    EXPECT_TRUE(reply["error"]["message"].is_string());
    EXPECT_EQ(reply["id"], GetParam().id);
    EXPECT_FALSE(reply.contains("result"));
    EXPECT_EQ(messages[2]["id"], 99);
    EXPECT_EQ(messages[2]["result"], Json::object());
}

// The codes separate the stages a message passes: -32700 when the text does not parse, -32600 when
// it is JSON but no acceptable request, -32601 for an unknown method, -32602 for bad parameters
// and -32002 for an unknown resource. The 600 nested brackets are well-formed JSON, so they are
// refused for their depth with -32600, not as a parse error. The batch is refused because
// initialize() settles on 2025-06-18 by default; a session on 2025-03-26 answers one.
INSTANTIATE_TEST_SUITE_P(
    Messages, JsonRpcErrorTest,
    ::testing::Values(ErrorCase{"malformed", R"({"jsonrpc":"2.0","id":1,"method":"ping")", -32700, nullptr},
                      ErrorCase{"not_json", "hello", -32700, nullptr},
                      // A number past a double's range is refused by the parser in its own way.
                      ErrorCase{"number_overflow", R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"n":1e999}})",
                                -32700, nullptr},
                      ErrorCase{"number", "42", -32600, nullptr}, ErrorCase{"string", R"("ping")", -32600, nullptr},
                      ErrorCase{"batch_outside_its_revision", request(1, "ping").insert(0, "[") + "]", -32600, nullptr},
                      ErrorCase{"no_jsonrpc", R"({"id":1,"method":"ping"})", -32600, 1},
                      ErrorCase{"wrong_jsonrpc", R"({"jsonrpc":"1.0","id":"a","method":"ping"})", -32600, "a"},
                      ErrorCase{"method_not_string", R"({"jsonrpc":"2.0","id":1,"method":7})", -32600, 1},
                      ErrorCase{"id_object", R"({"jsonrpc":"2.0","id":{},"method":"ping"})", -32600, nullptr},
                      ErrorCase{"id_fraction", R"({"jsonrpc":"2.0","id":1.5,"method":"ping"})", -32600, nullptr},
                      ErrorCase{"unknown_method", request(2, "tools/frobnicate"), -32601, 2},
                      ErrorCase{"params_array", R"({"jsonrpc":"2.0","id":3,"method":"ping","params":[1]})", -32602, 3},
                      ErrorCase{"initialize_without_version", request(4, "initialize", Json::object()), -32602, 4},
                      ErrorCase{"call_without_name", request(5, "tools/call", Json::object()), -32602, 5},
                      ErrorCase{"call_unknown_tool", request(6, "tools/call", {{"name", "nope"}}), -32602, 6},
                      ErrorCase{"call_arguments_array",
                                request(7, "tools/call", {{"name", "echo"}, {"arguments", {1, 2}}}), -32602, 7},
                      ErrorCase{"read_without_uri", request(8, "resources/read", Json::object()), -32602, 8},
                      ErrorCase{"read_unknown_uri", request(9, "resources/read", {{"uri", "test://none"}}), -32002, 9},
                      ErrorCase{"too_deep", std::string(600, '[') + std::string(600, ']'), -32600, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// None of the first three messages may draw a reply, not even the cancellation of request 77,
// which was never made. The ping that follows gives the test something to wait for: its answer
// must be the first message in the outbox.
TEST_F(McpSessionTest, IgnoresResponsesAndUnknownNotifications) {
    session_->handleMessage(R"({"jsonrpc":"2.0","method":"notifications/whatever","params":{}})");
    session_->handleMessage(R"({"jsonrpc":"2.0","id":5,"result":{}})");
    session_->handleMessage(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":77}})");
    session_->handleMessage(request(1, "ping"));
    auto messages = outbox_.await(1);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0]["id"], 1);
}

struct VersionCase {
    const char* requested;
    const char* answered;
};

class VersionNegotiationTest : public McpSessionTest, public ::testing::WithParamInterface<VersionCase> {};

// Calls handleMessage directly and not initialize(), because it must look at the session between
// the two steps of the handshake. A supported revision is echoed; an unsupported one such as
// 2099-01-01 is answered with 2025-11-25.
TEST_P(VersionNegotiationTest, AnswersTheClientsRevisionWhenSupportedElseTheNewest) {
    session_->handleMessage(request(1, "initialize",
                                    {{"protocolVersion", GetParam().requested},
                                     {"capabilities", Json::object()},
                                     {"clientInfo", {{"name", "c"}, {"version", "1"}}}}));
    auto messages = outbox_.await(1);
    ASSERT_EQ(messages.size(), 1u);
    const Json& result = messages[0]["result"];
    EXPECT_EQ(result["protocolVersion"], GetParam().answered);
    EXPECT_EQ(result["serverInfo"], (Json{{"name", "test-server"}, {"version", "9.9"}}));
    EXPECT_EQ(result["instructions"], "Use the echo tool.");
    EXPECT_TRUE(result["capabilities"].contains("tools"));
    EXPECT_TRUE(result["capabilities"].contains("resources"));
    EXPECT_EQ(session_->protocolVersion(), GetParam().answered);
    // The reply alone does not complete the handshake; the client's notification does. The flag is
    // read straight after handleMessage returns, so the test relies on the notification being
    // handled within that call.
    EXPECT_FALSE(session_->isInitialized());
    session_->handleMessage(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
    EXPECT_TRUE(session_->isInitialized());
}

INSTANTIATE_TEST_SUITE_P(Revisions, VersionNegotiationTest,
                         ::testing::Values(VersionCase{"2025-11-25", "2025-11-25"},
                                           VersionCase{"2025-06-18", "2025-06-18"},
                                           VersionCase{"2025-03-26", "2025-03-26"},
                                           VersionCase{"2024-11-05", "2024-11-05"},
                                           VersionCase{"2099-01-01", "2025-11-25"}, VersionCase{"", "2025-11-25"}));

TEST_F(McpSessionTest, ListsAndCallsToolsAndReadsResources) {
    initialize();
    session_->handleMessage(request(1, "tools/list"));
    session_->handleMessage(request(2, "tools/call", {{"name", "echo"}, {"arguments", {{"text", "hi"}}}}));
    auto messages = outbox_.await(3);
    ASSERT_EQ(messages.size(), 3u);
    const Json& tools = messages[1]["result"]["tools"];
    // The four tools come from the fixture's constructor, and "echo" is expected first because it
    // was registered first. Adding a tool there changes this count.
    ASSERT_EQ(tools.size(), 4u);
    EXPECT_EQ(tools[0]["name"], "echo");
    EXPECT_EQ(tools[0]["description"], "Echoes");
    EXPECT_EQ(tools[0]["inputSchema"]["properties"]["text"]["type"], "string");
    EXPECT_EQ(messages[2]["result"],
              (Json{{"content", Json::array({{{"type", "text"}, {"text", "hi"}}})}, {"isError", false}}));

    session_->handleMessage(request(3, "resources/list"));
    session_->handleMessage(request(4, "resources/read", {{"uri", "test://note"}}));
    session_->handleMessage(request(5, "tools/call", {{"name", "fails"}}));
    // The assignment replaces the vector that `tools` refers into, so `tools` must not be used
    // from here on. The three new answers follow the first three messages, at indices 3 to 5.
    messages = outbox_.await(6);
    ASSERT_EQ(messages.size(), 6u);
    EXPECT_EQ(messages[3]["result"]["resources"][0],
              (Json{{"uri", "test://note"}, {"name", "note"}, {"description", "A note"}, {"mimeType", "text/plain"}}));
    EXPECT_EQ(messages[4]["result"]["contents"][0],
              (Json{{"uri", "test://note"}, {"mimeType", "text/plain"}, {"text", "hello"}}));
    EXPECT_EQ(messages[5]["result"]["isError"], true);
    EXPECT_EQ(messages[5]["result"]["content"][0]["text"], "boom");
}

TEST_F(McpSessionTest, APingIsAnsweredWhileAToolCallRuns) {
    initialize();
    // The progress token asks for progress notifications. Until release_ is set the handler stays
    // blocked, so the ping's answer has to overtake the answer to this call.
    session_->handleMessage(request(1, "tools/call", {{"name", "wait"}, {"_meta", {{"progressToken", "tok"}}}}));
    session_->handleMessage(request(2, "ping"));
    auto messages = outbox_.await(3);  // initialize, progress, ping (in either order of the last two)
    ASSERT_EQ(messages.size(), 3u);
    // Asking the progress notification for its missing "id" yields null, which is unequal to 2, so
    // the check works whichever of the two messages came first. The choice of `progress` below
    // leans on the same behaviour for "method".
    bool pingAnswered = messages[1]["id"] == 2 || messages[2]["id"] == 2;
    EXPECT_TRUE(pingAnswered);
    release_.set_value();
    messages = outbox_.await(4);
    ASSERT_EQ(messages.size(), 4u);
    EXPECT_EQ(messages[3]["id"], 1);
    EXPECT_EQ(messages[3]["result"]["content"][0]["text"], "released");
    const Json& progress = messages[1]["method"] == "notifications/progress" ? messages[1] : messages[2];
    EXPECT_EQ(progress["params"], (Json{{"progressToken", "tok"}, {"progress", 1.0}, {"total", 2.0}}));
}

TEST_F(McpSessionTest, TwoSlowCallsOverlap) {
    initialize();
    auto start = std::chrono::steady_clock::now();
    session_->handleMessage(request(1, "tools/call", {{"name", "sleep"}}));
    session_->handleMessage(request(2, "tools/call", {{"name", "sleep"}}));
    auto messages = outbox_.await(3);
    auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_EQ(messages.size(), 3u);
    // Run one after the other, two 300 ms sleeps would take at least 600 ms; overlapping they take
    // a little over 300. The bound of 550 tells the two apart and leaves about 250 ms for a slow
    // machine.
    EXPECT_LT(elapsed, std::chrono::milliseconds(550));
}

TEST_F(McpSessionTest, ACancelledCallGetsNoAnswer) {
    initialize();
    session_->handleMessage(request(1, "tools/call", {{"name", "wait"}, {"_meta", {{"progressToken", 5}}}}));
    outbox_.await(2);  // its progress notification shows it runs
    // Sent while the handler is known to be blocked, and before the release, so the call is
    // already cancelled when it returns its result. The echo call after it proves the session
    // still answers.
    session_->handleMessage(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})");
    release_.set_value();
    session_->handleMessage(request(2, "tools/call", {{"name", "echo"}, {"arguments", {{"text", "after"}}}}));
    auto messages = outbox_.await(3);
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[2]["id"], 2);
    // The size is read again after closing, so an answer to the cancelled call written by then
    // would show up as a fourth message.
    session_->close();
    EXPECT_EQ(outbox_.size(), 3u);
}

TEST_F(McpSessionTest, ACancellationReachesTheRunningHandlerAtOnce) {
    // The handler waits on nothing but its own cancellation, found through the thread's current
    // request as code deep inside a handler finds it; outside a call there is none.
    std::promise<bool> seen;
    server_.addTool({"until-cancelled", "Waits for its cancellation", Json::object()},
                    [&seen](const CallToolRequest&, RequestContext& context) {
                        RequestContext* current = RequestContext::current();
                        std::promise<void> woken;
                        // The registration has to be kept in a variable, because destroying it
                        // removes the callback. It is declared after `woken` and so destroyed
                        // before it, which keeps the callback from being left registered with a
                        // dead promise.
                        auto registration = current->cancellation()->onCancel([&woken] { woken.set_value(); });
                        const bool inTime =
                            woken.get_future().wait_for(std::chrono::seconds(10)) == std::future_status::ready;
                        // One flag covers three conditions: the callback fired in time, the
                        // thread's current request is the very context passed in, and that context
                        // reports the cancellation.
                        seen.set_value(inTime && current == &context && context.isCancelled());
                        return textResult("stopped");
                    });
    EXPECT_EQ(RequestContext::current(), nullptr);
    initialize();
    session_->handleMessage(request(3, "tools/call", {{"name", "until-cancelled"}}));
    // Cancelled at any moment, before or after the handler registers: it must hear of it either way.
    session_->handleMessage(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":3}})");
    auto answer = seen.get_future();
    // Longer than the handler's own ten seconds, so a cancellation that never arrives shows up as
    // a false answer and not as a time-out here. Waiting also keeps `seen` alive until the handler
    // has set it.
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(15)), std::future_status::ready);
    EXPECT_TRUE(answer.get());
}

TEST(CancellationTest, CallbacksRunOnceAndARemovedOneNever) {
    auto cancellation = std::make_shared<Cancellation>();
    int kept = 0;
    int removed = 0;
    auto registration = cancellation->onCancel([&kept] { ++kept; });
    {
        // The registration goes out of scope at the closing brace, before the cancellation, so its
        // callback must never run.
        auto gone = cancellation->onCancel([&removed] { ++removed; });
    }
    cancellation->cancel();
    cancellation->cancel();
    EXPECT_EQ(kept, 1);
    EXPECT_EQ(removed, 0);
    int late = 0;
    auto afterwards = cancellation->onCancel([&late] { ++late; });
    EXPECT_EQ(late, 1) << "registered after the cancellation: runs at once";
    EXPECT_TRUE(cancellation->isCancelled());
}

// The batch holds four entries but earns three replies, since the notification gets none. They
// come in one array, which can be complete only when the 300 ms call has ended. Replies need not
// follow the batch's order: the error for the bare 7, the last entry, is expected ahead of the
// answer to call 2.
TEST_F(McpSessionTest, ABatchIsAnsweredAsOneArrayInTheRevisionThatHasThem) {
    initialize("2025-03-26");
    // Appended: "[" + a temporary trips g++ 12's -Wrestrict false positive at -O2.
    std::string batch = "[";
    batch += request(1, "ping");
    batch += R"(,{"jsonrpc":"2.0","method":"notifications/x"},)";
    batch += request(2, "tools/call", {{"name", "sleep"}});
    batch += ",7]";
    session_->handleMessage(batch);
    auto messages = outbox_.await(2);
    ASSERT_EQ(messages.size(), 2u);
    const Json& replies = messages[1];
    ASSERT_TRUE(replies.is_array()) << replies.dump();
    ASSERT_EQ(replies.size(), 3u);
    EXPECT_EQ(replies[0]["id"], 1);
    EXPECT_EQ(replies[1]["error"]["code"], -32600);
    EXPECT_EQ(replies[2]["id"], 2);

    // An empty batch is an error in itself and is answered with a single error object, not with an
    // empty array.
    session_->handleMessage("[]");
    messages = outbox_.await(3);
    EXPECT_EQ(messages[2]["error"]["code"], -32600);
}

TEST_F(McpSessionTest, OurRequestsTimeOutButAToolCallNeverDoes) {
    platform::ManualClock clock;
    // This session shares the outbox with the fixture's own, which stays silent because
    // initialize() is not called. Indices therefore start at 0 with the two pings.
    McpSession session(
        server_, [this](const std::string& t) { return outbox_.write(t); }, clock);
    std::vector<Json> answered;
    auto record = [&](const Json& response) { answered.push_back(response); };
    session.sendRequest("ping", Json::object(), 60'000, record);
    session.sendRequest("ping", Json::object(), 60'000, record);
    // Carries no progress token, so the tool's progress report writes nothing and the pings remain
    // the only two messages sent.
    session.handleMessage(request(3, "tools/call", {{"name", "wait"}}));
    auto sent = outbox_.await(2);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0]["method"], "ping");
    EXPECT_NE(sent[0]["id"], sent[1]["id"]);

    // The reply is matched to its request by id, so just one callback fires. `answered` is checked
    // without waiting, which relies on the callback running inside handleMessage, and likewise
    // inside expireRequests below.
    session.handleMessage(Json{{"jsonrpc", "2.0"}, {"id", sent[0]["id"]}, {"result", Json::object()}}.dump());
    ASSERT_EQ(answered.size(), 1u);
    EXPECT_EQ(answered[0]["result"], Json::object());
    // Tests the edge of the time-out: at 59,999 ms the second ping is still pending, and one more
    // millisecond makes it 60,000 and expires it. The callback then receives null in place of a
    // response.
    clock.advance(59'999);
    session.expireRequests();
    EXPECT_EQ(answered.size(), 1u);
    clock.advance(1);
    session.expireRequests();
    ASSERT_EQ(answered.size(), 2u);
    EXPECT_TRUE(answered[1].is_null());
    // A late answer to the expired request is ignored.
    session.handleMessage(Json{{"jsonrpc", "2.0"}, {"id", sent[1]["id"]}, {"result", Json::object()}}.dump());
    EXPECT_EQ(answered.size(), 2u);

    // The tool call, running far past the requests' time-out, still gets its answer.
    clock.advance(3'600'000);
    session.expireRequests();
    release_.set_value();
    auto messages = outbox_.await(3);
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[2]["id"], 3);
    EXPECT_EQ(messages[2]["result"]["content"][0]["text"], "released");

    // Closing the session gives up on requests still waiting.
    session.sendRequest("ping", Json::object(), 60'000, record);
    session.close();
    ASSERT_EQ(answered.size(), 3u);
    EXPECT_TRUE(answered[2].is_null());
}

// The writer's return value is how the session learns about its peer: true means the message went
// out, false that nobody is there. Both checks follow handleMessage directly, so the ping must be
// answered before that call returns.
TEST_F(McpSessionTest, AClosedPeerIsNoticed) {
    bool open = true;
    McpSession session(server_, [&](const std::string&) { return open; });
    session.handleMessage(request(1, "ping"));
    EXPECT_FALSE(session.isPeerGone());
    open = false;
    session.handleMessage(request(2, "ping"));
    EXPECT_TRUE(session.isPeerGone());
}

}  // namespace
}  // namespace mcp::framework::test
