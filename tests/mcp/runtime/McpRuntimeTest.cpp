/*
 * Runs McpRuntime end to end: cases that serve HTTP use a loopback port picked by the system, read
 * it from boundPort() and judge the server by status, headers and body. The fixture builds
 * runtimes over one shared service and a temporary state directory, while send() and initialize()
 * act as the client. An initialize call doubles as a probe of the guard: 200 means let in, 401
 * refused, 404 no such path. Hooks have to be set between construction and start(), and close()
 * ends the serving, the wait and the registered handles. The static cases call helpers that need
 * no server.
 */
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "mcp/fernwick/AbstractDeviceStore.h"
#include "mcp/fernwick/FernwickService.h"
#include "mcp/http/HttpServer.h"
#include "mcp/runtime/McpRuntime.h"
#include "mcp/support/HandleRegistry.h"
#include "mcp/toolset/McpToolCatalogue.h"
#include "platform/Environment.h"
#include "platform/Errors.h"
#include "platform/Socket.h"
#include "support/TempDir.h"

namespace mcp::runtime {
namespace {

using Json = nlohmann::ordered_json;

constexpr const char* BOTH = "application/json, text/event-stream";
const std::string INITIALIZE =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26","capabilities":{},)"
    R"("clientInfo":{"name":"runtime-test","version":"1.0"}}})";

// A copy of the answer's parts, so it outlives the client that fetched it.
struct Reply {
    int status = 0;  // 0 when no answer came
    std::string body;
    httplib::Headers headers;

    std::string header(const std::string& name) const {
        auto it = headers.find(name);
        return it == headers.end() ? "" : it->second;
    }
    // The one JSON-RPC message of a JSON or SSE answer.
    Json message() const {
        // For "event: message\ndata: {}\n" the marker is at 15 and the next line feed at 23, so 23
        // - 15 - 6 = 2 characters are parsed. Without a marker the whole body is the JSON.
        std::size_t at = body.find("data: ");
        return Json::parse(at == std::string::npos ? body : body.substr(at + 6, body.find('\n', at) - at - 6));
    }
};

// Opens a new client for each request, so nothing but the headers passed in links one call to the
// next. A failed exchange gives the default Reply with status 0, which lets a test assert that a
// server is gone.
Reply send(int port, const std::string& method, const std::string& path, httplib::Headers headers,
           const std::string& body = {}) {
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(10, 0);
    // Anything but the three methods named here goes out as DELETE, and the body is sent with POST
    // alone.
    httplib::Result result = method == "POST"      ? client.Post(path.c_str(), headers, body, "application/json")
                             : method == "GET"     ? client.Get(path.c_str(), headers)
                             : method == "OPTIONS" ? client.Options(path.c_str(), headers)
                                                   : client.Delete(path.c_str(), headers);
    if (!result) return {};
    return {result->status, result->body, result->headers};
}

// Takes the whole header value, scheme included ("Bearer tok"). An absent value sends no
// Authorization header at all, which is not the same request as an empty one.
httplib::Headers withToken(const std::optional<std::string>& authorization) {
    httplib::Headers headers{{"Accept", BOTH}};
    if (authorization) headers.emplace("Authorization", *authorization);
    return headers;
}

// Case tables spell an absent text as a null pointer.
std::optional<std::string> textOrNone(const char* text) {
    return text ? std::optional<std::string>(text) : std::nullopt;
}

// Sends no session id, so each call stands for a new client and can be repeated against one
// runtime.
Reply initialize(int port, const std::string& path, const std::optional<std::string>& authorization = std::nullopt) {
    return send(port, "POST", path, withToken(authorization), INITIALIZE);
}

class McpRuntimeTest : public ::testing::Test {
protected:
    // Builds without starting, for tests that set hooks first or expect start() to fail. Port 0
    // lets the system choose, so parallel runs don't collide, and the temporary state directory
    // keeps the tests out of the user's home.
    std::unique_ptr<McpRuntime> runtime(std::optional<std::string> token, std::optional<std::string> endpoint = "/mcp",
                                        const std::string& host = "127.0.0.1", int port = 0) {
        return std::make_unique<McpRuntime>(fernwick_, nullptr, Mode::HTTP, host, port, std::move(endpoint),
                                            std::move(token), false, std::nullopt, state_.path(), false);
    }
    std::unique_ptr<McpRuntime> started(std::optional<std::string> token,
                                        std::optional<std::string> endpoint = "/mcp") {
        auto r = runtime(std::move(token), std::move(endpoint));
        r->start();
        return r;
    }

    // Must stay declared before fernwick_, whose initialiser builds its path from it; members are
    // initialised in declaration order and destroyed in reverse.
    test_support::TempDir state_{"mcp-runtime"};
    std::shared_ptr<fernwick::FernwickService> fernwick_ =
        std::make_shared<fernwick::FernwickService>(std::make_shared<fernwick::FernwickDeviceStore>(
            state_ / "fernwick", std::string(fernwick::FernwickDeviceStore::KEYSTORE_FILE)));
};

TEST(McpRuntimeStaticTest, NormalizedEndpoint) {
    struct Case {
        const char* endpoint;
        const char* expected;
    };
    // Absent and blank texts fall back to "/mcp"; otherwise a leading slash is added if missing
    // and nothing else changes. That is why " mcp" becomes "/ mcp" with its blank kept, and
    // "/custom/" keeps its last slash.
    for (const Case& c :
         {Case{nullptr, "/mcp"}, Case{"", "/mcp"}, Case{" \t", "/mcp"}, Case{"mcp", "/mcp"}, Case{"/mcp", "/mcp"},
          Case{"api/v1", "/api/v1"}, Case{"/custom/", "/custom/"}, Case{"/", "/"}, Case{" mcp", "/ mcp"}})
        EXPECT_EQ(McpRuntime::normalizedEndpoint(textOrNone(c.endpoint)), c.expected)
            << (c.endpoint ? c.endpoint : "(absent)");
}

TEST(McpRuntimeStaticTest, UpdateChecksEnabled) {
    struct Case {
        const char* text;
        bool enabled;
    };
    // Blanks and case are ignored, but the whole word has to match: "of" and "nope" come close to
    // "off" and "no" and still leave the checks on, as does an unknown or blank text.
    for (const Case& c :
         {Case{nullptr, true}, Case{"", true}, Case{"  ", true}, Case{" OFF \n", false}, Case{"no", false},
          Case{"0", false}, Case{"False", false}, Case{"DISABLED", false}, Case{"yes", true}, Case{"1", true},
          Case{"on", true}, Case{"true", true}, Case{"of", true}, Case{"nope", true}})
        EXPECT_EQ(McpRuntime::updateChecksEnabled(textOrNone(c.text)), c.enabled) << (c.text ? c.text : "(absent)");
}

TEST(McpRuntimeStaticTest, IsLoopbackHost) {
    for (const char* host : {"127.0.0.1", "127.255.3.9", "localhost", "LocalHost", "::1", "[::1]"})
        EXPECT_TRUE(McpRuntime::isLoopbackHost(host)) << host;
    // Near misses: the wildcard addresses, three or five parts, a part above 255, a trailing
    // blank, and a name that merely begins with "localhost". Accepting one would let a runtime
    // without a token listen beyond this machine.
    for (const char* host : {"0.0.0.0", "192.0.2.1", "", "::", "[::]", "127.0.0", "127.0.0.1.5", "127.0.0.256",
                             "1270.0.0.1", "127.0.0.1 ", "localhost.example.com", "example.com"})
        EXPECT_FALSE(McpRuntime::isLoopbackHost(host)) << host;
}

TEST(McpRuntimeStaticTest, OAuthStateDirectoryFromTheEnvironmentIsTrimmed) {
    // The environment belongs to the whole process, so the earlier value is kept and put back for
    // the tests that follow.
    std::optional<std::string> saved = platform::getEnv("MCP_OAUTH_STATE_DIR");
    struct Case {
        const char* value;
        std::filesystem::path expected;
    };
    // Trimming touches the ends only: the blank inside "/srv/oauth state" survives. A value of
    // nothing but blanks counts as unset and gives the home directory's default.
    for (const Case& c : {Case{"  /srv/oauth state \t", "/srv/oauth state"},
                          Case{" \t ", platform::homeDirectory() / ".fernwick-mcp"}}) {
        ::setenv("MCP_OAUTH_STATE_DIR", c.value, 1);
        EXPECT_EQ(McpRuntime::defaultOAuthStateDirectory(), c.expected) << '"' << c.value << '"';
    }
    ::unsetenv("MCP_OAUTH_STATE_DIR");
    EXPECT_EQ(McpRuntime::defaultOAuthStateDirectory(), platform::homeDirectory() / ".fernwick-mcp");
    if (saved) ::setenv("MCP_OAUTH_STATE_DIR", saved->c_str(), 1);
}

TEST_F(McpRuntimeTest, TheStateDirectoryGivenWinsOverTheEnvironment) {
    std::optional<std::string> saved = platform::getEnv("MCP_OAUTH_STATE_DIR");
    ::setenv("MCP_OAUTH_STATE_DIR", "/nowhere/from-env", 1);
    // The environment variable is set at this point too, so a match proves that the constructor
    // argument takes precedence.
    EXPECT_EQ(runtime(std::nullopt)->oauthStateDirectory(), state_.path());
    McpRuntime fromEnv(fernwick_, nullptr, Mode::HTTP, "127.0.0.1", 0, std::nullopt, std::nullopt, false, std::nullopt,
                       std::nullopt, false);
    EXPECT_EQ(fromEnv.oauthStateDirectory(), "/nowhere/from-env");
    saved ? ::setenv("MCP_OAUTH_STATE_DIR", saved->c_str(), 1) : ::unsetenv("MCP_OAUTH_STATE_DIR");
}

TEST_F(McpRuntimeTest, ServesTheWholeToolSetUnderItsNameAndInstructions) {
    auto r = started(std::nullopt);
    Reply init = initialize(r->boundPort(), "/mcp");
    ASSERT_EQ(init.status, 200) << init.body;
    // Kept in a named variable because result refers into it; a reference into the temporary from
    // message() would dangle.
    Json answer = init.message();
    const Json& result = answer["result"];
    EXPECT_EQ(result["serverInfo"]["name"], "tolvane-mcp");
    EXPECT_EQ(result["instructions"], McpRuntime::INSTRUCTIONS);
    httplib::Headers session = withToken(std::nullopt);
    // Later requests belong to the session opened above only if they carry the id from its answer.
    session.emplace("Mcp-Session-Id", init.header("Mcp-Session-Id"));
    // A notification has no id and so gets no JSON-RPC answer; the reply is ignored.
    send(r->boundPort(), "POST", "/mcp", session, R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
    Reply tools = send(r->boundPort(), "POST", "/mcp", session, R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})");
    ASSERT_EQ(tools.status, 200) << tools.body;
    // The whole built-in tool list; its content is checked against the golden list elsewhere.
    EXPECT_EQ(tools.message()["result"]["tools"].size(), toolset::toolCatalogue().size());
}

TEST_F(McpRuntimeTest, EndpointsAreNormalisedAndGuardedWithTheirSubPathsOnly) {
    struct Case {
        const char* endpoint;
        const char* served;
        const char* subPath;
    };
    for (const Case& c : {Case{"mcp", "/mcp", "/mcp/x"}, Case{nullptr, "/mcp", "/mcp/x"}, Case{"  ", "/mcp", "/mcp/x"},
                          Case{"/tools/agent", "/tools/agent", "/tools/agent/x"}}) {
        SCOPED_TRACE(c.served);
        auto open = started(std::nullopt, textOrNone(c.endpoint));
        EXPECT_EQ(initialize(open->boundPort(), c.served).status, 200);
        EXPECT_EQ(initialize(open->boundPort(), "/elsewhere").status, 404);
        open->close();

        auto guarded = started("tok", textOrNone(c.endpoint));
        // The sub-path gets 401 as well, so the guard covers the tree below the endpoint, not just
        // the exact path.
        for (const char* path : {c.served, c.subPath})
            EXPECT_EQ(initialize(guarded->boundPort(), path).status, 401) << path;
        EXPECT_EQ(initialize(guarded->boundPort(), c.served, "Bearer tok").status, 200);
        // Outside the endpoint the filter has no say: unknown paths are the server's 404.
        EXPECT_EQ(initialize(guarded->boundPort(), "/elsewhere").status, 404);
    }
}

TEST_F(McpRuntimeTest, TheTokenIsUsedWithoutTheBlanksAroundIt) {
    auto r = started(" \t tok-1 \r\n");
    EXPECT_EQ(initialize(r->boundPort(), "/mcp", "Bearer tok-1").status, 200);
    // Trimming applies to the configured token, not to the request: extra blanks between the
    // scheme and the token are refused.
    EXPECT_EQ(initialize(r->boundPort(), "/mcp", "Bearer  \t tok-1 ").status, 401);
    // The line break ends the head there, before its Host: no request to judge a token in.
    EXPECT_EQ(initialize(r->boundPort(), "/mcp", "Bearer  \t tok-1 \r\n").status, 400);
}

// If blanks counted as a token, the runtime would demand a credential made of nothing; instead it
// serves openly, as if none had been given.
TEST_F(McpRuntimeTest, ABlankTokenIsNoTokenSource) {
    auto r = started(" \t\n ");
    EXPECT_EQ(initialize(r->boundPort(), "/mcp").status, 200);
    // No authorisation server either.
    EXPECT_EQ(send(r->boundPort(), "GET", "/.well-known/oauth-protected-resource/mcp", {}).status, 404);
}

TEST_F(McpRuntimeTest, WithATokenTheAuthorisationServerAnswersBesideTheGuardedEndpoint) {
    auto r = started("tok");
    Reply refused = initialize(r->boundPort(), "/mcp");
    EXPECT_EQ(refused.status, 401);
    // The address names the port really bound, not the 0 that was asked for, so the expected text
    // has to be put together after the start.
    EXPECT_EQ(refused.header("WWW-Authenticate"),
              "Bearer resource_metadata=\"http://127.0.0.1:" + std::to_string(r->boundPort()) +
                  "/.well-known/oauth-protected-resource/mcp\"");
    EXPECT_EQ(send(r->boundPort(), "GET", "/.well-known/oauth-protected-resource/mcp", {}).status, 200);
    // Browsers send no credentials with a CORS preflight, so it must be answered without a token;
    // a 401 here would keep them from ever sending the real request.
    Reply preflight = send(r->boundPort(), "OPTIONS", "/mcp", {});
    EXPECT_EQ(preflight.status, 204);
    EXPECT_EQ(preflight.header("Access-Control-Allow-Methods"), "GET, POST, DELETE, OPTIONS");
}

TEST_F(McpRuntimeTest, AValidatorAloneGuardsTheEndpointWithoutAnAuthorisationServer) {
    // Not started yet, because a validator is refused once the runtime runs.
    auto r = runtime(std::nullopt);
    // Atomic because the validator may be called on a server thread while the test thread reads
    // the count.
    std::atomic<int> asked{0};
    r->setAdditionalBearerTokenValidator([&](const std::string& token) {
        ++asked;
        return token == "proxy-credential";
    });
    r->start();
    EXPECT_EQ(initialize(r->boundPort(), "/mcp", "Bearer proxy-credential").status, 200);
    Reply refused = initialize(r->boundPort(), "/mcp", "Bearer other");
    EXPECT_EQ(refused.status, 401);
    // Without an authorisation server there is no metadata address to point to, so the challenge
    // is the bare scheme.
    EXPECT_EQ(refused.header("WWW-Authenticate"), "Bearer");
    // One question for each of the two requests, the accepted and the refused one.
    EXPECT_EQ(asked.load(), 2);
    EXPECT_EQ(send(r->boundPort(), "GET", "/.well-known/oauth-protected-resource/mcp", {}).status, 404);
}

TEST_F(McpRuntimeTest, TheCustomiserAddsRoutesButCannotTakeTheGuardAway) {
    auto r = runtime("tok");
    r->setHttpContextCustomizer([](mcp::http::HttpServer& server) {
        server.route(
            "GET", [](std::string_view path) { return path == "/setup"; },
            [](const mcp::http::HttpRequest&, mcp::http::HttpResponse& response) {
                response.setContent("setup page", "text/plain");
            });
        // Tries to replace the runtime's own filter with one of its own; the 401 at the end shows
        // that the guard still decides.
        server.setFilter([](const mcp::http::HttpRequest&, mcp::http::HttpResponse&) { return true; });
    });
    r->start();
    EXPECT_EQ(send(r->boundPort(), "GET", "/setup", {}).body, "setup page");
    EXPECT_EQ(initialize(r->boundPort(), "/mcp").status, 401);
}

TEST_F(McpRuntimeTest, AStartedRuntimeRefusesASecondStartAndNewHooks) {
    auto r = started(std::nullopt);
    // Demands both the exception type and its exact text. An exception of another type isn't
    // caught here and fails the test.
    auto expectStartedText = [](const std::function<void()>& action) {
        try {
            action();
            ADD_FAILURE() << "no failure";
        } catch (const platform::IllegalStateException& e) {
            EXPECT_STREQ(e.what(), McpRuntime::STARTED_TEXT.data());
        }
    };
    expectStartedText([&] { r->start(); });
    // Even an empty hook is refused, so the state is what decides, not the argument.
    expectStartedText([&] { r->setHttpContextCustomizer(nullptr); });
    expectStartedText([&] { r->setAdditionalBearerTokenValidator([](const std::string&) { return true; }); });
    // Nothing changed: the endpoint still serves without a token.
    EXPECT_EQ(initialize(r->boundPort(), "/mcp").status, 200);
}

TEST_F(McpRuntimeTest, AFailedStartIsNotRetried) {
    auto first = started(std::nullopt);
    // Asks for the port that first is holding, which makes the bind fail; first must stay alive
    // until the end.
    auto second = runtime(std::nullopt, "/mcp", "127.0.0.1", first->boundPort());
    EXPECT_THROW(second->start(), platform::IOException);
    // The type changes from IOException: a start that failed still uses up the runtime's one
    // start, and the second call doesn't reach the bind.
    EXPECT_THROW(second->start(), platform::IllegalStateException);
    second->close();
}

TEST_F(McpRuntimeTest, WithoutATokenSourceOnlyLoopbackHostsAreServed) {
    for (const char* host : {"0.0.0.0", "192.0.2.1", "::"}) {
        auto r = runtime(std::nullopt, "/mcp", host);
        try {
            r->start();
            ADD_FAILURE() << host << " was served";
        } catch (const platform::IllegalStateException& e) {
            EXPECT_EQ(std::string(e.what()), std::string("Refusing to serve HTTP on non-loopback host ") + host +
                                                 " without a token source: set MCP_TOKEN (or bind to 127.0.0.1)");
        }
        // Still 0, so the refusal came before a port was bound.
        EXPECT_EQ(r->boundPort(), 0);
    }
    // With a token source the host is the operator's choice: 192.0.2.1 (not on this machine) gets
    // as far as binding.
    auto withToken = runtime("tok", "/mcp", "192.0.2.1");
    // The exception type tells how far the start got: IllegalStateException would be the refusal,
    // IOException means the check was passed and the bind failed.
    EXPECT_THROW(withToken->start(), platform::IOException);
    auto withValidator = runtime(std::nullopt, "/mcp", "192.0.2.1");
    // It accepts no token, yet its presence alone counts as a token source.
    withValidator->setAdditionalBearerTokenValidator([](const std::string&) { return false; });
    EXPECT_THROW(withValidator->start(), platform::IOException);
    // Another loopback address needs no token.
    auto loopback = runtime(std::nullopt, "/mcp", "127.0.0.2");
    loopback->start();
    EXPECT_GT(loopback->boundPort(), 0);
}

// Gives the registry tests a real open socket, on a free loopback port, whose closing can be
// observed.
std::shared_ptr<platform::ServerSocketChannel> listener() {
    return platform::ServerSocketChannel::open(platform::InetSocketAddress{platform::InetAddress::loopback(), 0});
}

TEST_F(McpRuntimeTest, CloseWithoutStartClosesTheHandlesAndEndsTheWait) {
    auto r = runtime(std::nullopt);
    auto socket = listener();
    std::string id = r->registry().registerSocketListener(socket);
    std::atomic<bool> returned{false};
    std::thread waiter([&] {
        r->blockUntilStopped();
        returned = true;
    });
    // May run before or after the waiter has begun to block; the wait has to end in both orders,
    // or join() would hang.
    r->close();
    waiter.join();
    EXPECT_TRUE(returned.load());
    EXPECT_FALSE(socket->isOpen());
    // The handle is gone from the registry as well as closed, so its id finds nothing.
    EXPECT_EQ(r->registry().socketListener(id), nullptr);
    r->close();
    // Closing is final, even for a runtime that was never started.
    EXPECT_THROW(r->start(), platform::IllegalStateException);
}

TEST_F(McpRuntimeTest, CloseFromOtherThreadsEndsTheWaitTheStreamsAndTheServer) {
    auto r = started("tok");
    const int port = r->boundPort();
    auto socket = listener();
    r->registry().registerSocketListener(socket);

    // An open GET stream holds an HTTP worker until the transport ends it.
    Reply init = initialize(port, "/mcp", "Bearer tok");
    // The fatal assertion stands before the first thread is made: returning early past a joinable
    // std::thread would terminate the process.
    ASSERT_EQ(init.status, 200);
    std::thread stream([&] {
        httplib::Client client("127.0.0.1", port);
        // Far longer than the 5 seconds allowed below, so a close that sat out the stream's own
        // timeout would fail the test.
        client.set_read_timeout(30, 0);
        httplib::Headers headers{{"Accept", "text/event-stream"},
                                 {"Authorization", "Bearer tok"},
                                 {"Mcp-Session-Id", init.header("Mcp-Session-Id")}};
        client.Get("/mcp", headers, [](const char*, std::size_t) { return true; });
    });
    // Nothing signals that the stream is open, so the test allows it some time.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    std::atomic<int> waitsEnded{0};
    std::thread waiter([&] {
        r->blockUntilStopped();
        ++waitsEnded;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(waitsEnded.load(), 0);

    auto began = std::chrono::steady_clock::now();
    // Two closes race on purpose; both must return, and neither may wait for the other for good.
    std::thread closer1([&] { r->close(); });
    std::thread closer2([&] { r->close(); });
    closer1.join();
    closer2.join();
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
    waiter.join();
    stream.join();
    EXPECT_EQ(waitsEnded.load(), 1);
    EXPECT_FALSE(socket->isOpen());
    // Status 0 means no answer came at all: the port is no longer served.
    EXPECT_EQ(initialize(port, "/mcp", "Bearer tok").status, 0);
}

TEST_F(McpRuntimeTest, StdioModeEndsOnCloseWhateverStandardInputDoes) {
    // Host, port, endpoint and token mean nothing here: no refusal for a non-loopback host.
    McpRuntime r(fernwick_, nullptr, Mode::STDIO, "0.0.0.0", 0, std::nullopt, std::nullopt, false, std::nullopt,
                 state_.path(), false);
    r.start();
    EXPECT_EQ(r.boundPort(), 0);
    auto began = std::chrono::steady_clock::now();
    std::thread closer([&] { r.close(); });
    // Blocks the test's own thread, so only the close from the other thread can end it; the test
    // process's standard input may well stay open.
    r.blockUntilStopped();
    closer.join();
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
}

}  // namespace
}  // namespace mcp::runtime
