#pragma once
// MCP over streamable HTTP, mounted on an HTTP server the caller owns: a POST carries one client
// message and gets its answer as JSON or as an SSE stream, a GET opens the session's own SSE
// stream for messages that belong to no POST, and a DELETE ends the session. Sessions are named
// by the Mcp-Session-Id header issued with the initialize answer.
//
// Threads: requests are handled on the HTTP server's handler pool and never wait there: an answer
// still to come (a tool call's, a stream) is deferred and sent from the thread that produces it.
// One timer thread ("mcp-http-timer") sends keep-alive pings on open GET streams and comments on
// quiet SSE streams, gives up on unanswered requests of ours and evicts idle sessions. Sessions and
// their streams are closed outside the transport's lock, so a slow close never stalls other
// requests.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/framework/McpServer.h"
#include "platform/Clock.h"
#include "platform/Thread.h"

namespace mcp::http {
class HttpServer;
struct HttpRequest;
class HttpResponse;
}  // namespace mcp::http

namespace mcp::framework {

struct StreamableHttpSettings {
    // The path the transport answers at; paths below it are answered too.
    std::string endpoint = "/mcp";
    // How often an open GET stream gets a ping, and how long any SSE stream may stay silent
    // before it gets a keep-alive comment.
    std::int64_t keepAliveMillis = 15'000;
    // A session that stays idle this long (no request being served, no open GET stream, no tool
    // call running) is evicted; its id then gets 404, and the client starts a new session.
    std::int64_t sessionIdleTimeoutMillis = 1'800'000;
    // Sessions kept at once; an initialize beyond them is refused with 503 until one ends (DELETE
    // or eviction).
    std::size_t maxSessions = 2000;
    // Longer request bodies are refused with 413: before they are read when their length is
    // announced, as soon as the limit is passed otherwise.
    std::size_t maxRequestBytes = 16'777'216;
    // How long a request we send to the client (a keep-alive ping) waits for its response.
    std::int64_t requestTimeoutMillis = 60'000;
    // The reconnection delay that the first event of an SSE stream advises (clients of revision
    // 2025-11-25 and later only).
    std::int64_t retryMillis = 3'000;
    // Origins accepted besides loopback ones, such as "http://192.0.2.7:7693" for a server bound
    // there. A request whose Origin header is none of these gets 403.
    std::vector<std::string> allowedOrigins;
};

class StreamableHttpTransport {
public:
    // `server` and `clock` must outlive the transport; the clock times idleness and pings.
    StreamableHttpTransport(const McpServer& server, StreamableHttpSettings settings,
                            const platform::Clock& clock = platform::systemClock());
    // Closes the transport.
    ~StreamableHttpTransport();
    StreamableHttpTransport(const StreamableHttpTransport&) = delete;
    StreamableHttpTransport& operator=(const StreamableHttpTransport&) = delete;

    // Adds the endpoint's POST, GET and DELETE routes to `http` with the body limit, then starts
    // the timer thread. Close the transport before stopping `http`, so that answers of calls that
    // the close ends still go out.
    void mount(http::HttpServer& http);
    // Ends every session and stream and stops the timer; later requests get 503. Idempotent.
    void close();

    // One round of the timer's work: keep-alive pings, expired requests, idle eviction (timed from
    // the last round that found the session busy). The timer thread calls it; tests call it with
    // a manual clock.
    void tick();
    std::size_t sessionCount() const;

    // True for an Origin header value naming a loopback host ("localhost", 127.0.0.0/8, [::1]).
    static bool isLoopbackOrigin(std::string_view origin);

private:
    struct HttpSession;

    void handlePost(const http::HttpRequest& request, http::HttpResponse& response);
    void handleGet(const http::HttpRequest& request, http::HttpResponse& response);
    void handleDelete(const http::HttpRequest& request, http::HttpResponse& response);
    // Checks Origin and MCP-Protocol-Version; false when `response` already holds the refusal.
    bool admit(const http::HttpRequest& request, http::HttpResponse& response) const;
    // The session the request names; null when `response` already holds the refusal.
    std::shared_ptr<HttpSession> findSession(const http::HttpRequest& request, http::HttpResponse& response);
    std::shared_ptr<HttpSession> createSession();
    void removeSession(const std::string& id);
    void runTimer();

    const McpServer& server_;
    const StreamableHttpSettings settings_;
    const platform::Clock& clock_;

    mutable std::mutex mutex_;
    std::map<std::string, std::shared_ptr<HttpSession>> sessions_;
    bool closed_ = false;
    std::condition_variable timerWake_;
    std::unique_ptr<platform::Thread> timer_;
};

}  // namespace mcp::framework
