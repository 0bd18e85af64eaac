#pragma once
// MCP over streamable HTTP, mounted on an HTTP server the caller owns: a POST carries one client
// message and gets its answer as JSON or as an SSE stream, a GET opens the session's own SSE
// stream for messages that belong to no POST, and a DELETE ends the session. Sessions are named
// by the Mcp-Session-Id header issued with the initialize answer.
//
// Threads: requests are served on the HTTP server's worker threads; an open SSE stream holds its
// worker until it ends. One timer thread ("mcp-http-timer") sends keep-alive pings on open GET
// streams, gives up on unanswered requests of ours and evicts idle sessions. Sessions and their
// streams are closed outside the transport's lock, so a slow close never stalls other requests.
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

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace mcp::framework {

struct StreamableHttpSettings {
    // The path the transport answers at; paths below it are answered too.
    std::string endpoint = "/mcp";
    // How often an open GET stream gets a ping, and how long any SSE stream may stay silent
    // before it gets a keep-alive comment.
    std::int64_t keepAliveMillis = 15'000;
    // A session that has seen no request for this long is evicted; its id then gets 404.
    std::int64_t sessionIdleTimeoutMillis = 1'800'000;
    // Longer request bodies are refused with 413 before they are read.
    std::size_t maxRequestBytes = 16'777'216;
    // How long a request we send to the client (a keep-alive ping) waits for its response.
    std::int64_t requestTimeoutMillis = 60'000;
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

    // Adds the endpoint's POST, GET and DELETE handlers to `http` and sets its body limit, then
    // starts the timer thread. Close the transport before stopping `http`: open streams hold
    // worker threads until the transport ends them.
    void mount(httplib::Server& http);
    // Ends every session and stream and stops the timer; later requests get 503. Idempotent.
    void close();

    // One round of the timer's work: keep-alive pings, expired requests, idle eviction. The
    // timer thread calls it; tests call it with a manual clock.
    void tick();
    std::size_t sessionCount() const;

    // True for an Origin header value naming a loopback host ("localhost", 127.0.0.0/8, [::1]).
    static bool isLoopbackOrigin(std::string_view origin);

private:
    struct HttpSession;

    void handlePost(const httplib::Request& request, httplib::Response& response);
    void handleGet(const httplib::Request& request, httplib::Response& response);
    void handleDelete(const httplib::Request& request, httplib::Response& response);
    // Checks Origin and MCP-Protocol-Version; false when `response` already holds the refusal.
    bool admit(const httplib::Request& request, httplib::Response& response) const;
    // The session the request names; null when `response` already holds the refusal.
    std::shared_ptr<HttpSession> findSession(const httplib::Request& request, httplib::Response& response);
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
