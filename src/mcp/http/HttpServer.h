#pragma once
// An event-driven HTTP/1.1 server. Sockets are served by a few I/O threads, so a held stream, a
// slow sender or an idle kept-alive connection costs a socket, never a thread; the pre-routing
// filter and the handlers run on a bounded pool of their own and must not block for long: an
// answer that has to wait (a tool call, a stream) is deferred through HttpResponse::defer.
//
// Each request passes, in order: the idle deadline (a kept-alive connection without a request),
// the request-header deadline (from the request's first byte until its headers are in), the
// header size limit, the filter (before any of the body is read, so a refused sender's body is
// never taken in), the route's body limit (a Content-Length beyond it is refused at once, any
// other framing as soon as the limit is passed: 413) and the body deadline; a chunked body's
// trailer is held to the header size limit. A request that cannot be parsed (431 or 400, two
// Hosts or two Origins among them, an HTTP/1.1 request without Host, a Host that is no host and
// port, a folded field line) is answered once and its connection closed; so is one whose body
// has a transfer coding other than chunked (501). Methods are case-sensitive: one no route has
// gets 501, a path no route serves 404. A HEAD answer goes out as its head alone, whoever filled
// in a body. A client's end of input ends its requests, not its answers: those to the requests
// already in go out, then the connection closes (a stream answering a GET ends at once: there the
// end of input is the client gone). A peer address has at most maxConnectionsPerPeer connections
// open, and the server at most maxConnections (see connectionCap); more are answered 503 and
// closed. When the server is full, a connection from an address that holds clearly fewer than the
// busiest one takes the place of one of the busiest address's connections that wait for a
// request, so a few addresses cannot lock the others out. An accept that fails (no descriptor
// left) pauses accepting briefly.
//
// Threads: see the folder's README. Exchanges handed out must not be used once the server is
// destroyed; stop closes them all.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/http/HttpMessage.h"

namespace mcp::http {

struct HttpServerSettings {
    std::size_t maxBodyBytes = 16'777'216;
    std::size_t maxHeaderBytes = 65'536;
    std::int64_t idleTimeoutMillis = 60'000;
    std::int64_t headerTimeoutMillis = 10'000;
    std::int64_t bodyTimeoutMillis = 120'000;
    // How long one write may wait for a peer that does not read.
    std::int64_t writeTimeoutMillis = 30'000;
    std::size_t maxConnectionsPerPeer = 512;
    // Connections open at once across every address. Start holds it below the descriptor limit,
    // leaving a quarter of that limit (at least 256 descriptors) to SSH connections and files.
    std::size_t maxConnections = 4096;
    int ioThreads = 2;
    int workerThreads = 8;
};

class HttpServer {
public:
    using Handler = std::function<void(const HttpRequest& request, HttpResponse& response)>;
    // True lets the request go on to its route; false sends `response` as it is.
    using Filter = std::function<bool(const HttpRequest& request, HttpResponse& response)>;
    using PathMatcher = std::function<bool(std::string_view path)>;

    struct Route {
        std::string method;
        PathMatcher matches;
        Handler handler;
        // 0: the server's maxBodyBytes.
        std::size_t maxBodyBytes = 0;
        // Fills the 413 answer; a plain one without it.
        std::function<void(HttpResponse& response)> tooLarge;
        // In place of tooLarge, for a route whose answer depends on the request's head (its
        // headers and path; the body is never read).
        std::function<void(const HttpRequest& head, HttpResponse& response)> tooLargeRequest = nullptr;
    };

    explicit HttpServer(HttpServerSettings settings = {});
    // Stops the server.
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Routes and the filter are set before start. The first matching route serves a request;
    // a path no route matches gets 404.
    void addRoute(Route route);
    void route(std::string method, PathMatcher matches, Handler handler);
    void setFilter(Filter filter);

    // Listens on host ("localhost", an IPv4 or IPv6 address, bracketed or not) and port (0: a free
    // one) and returns the port. Throws platform::IOException with the OS's reason. May be called
    // more than once before start: each listener serves the same routes, and a request's
    // localPort tells which one it came in on.
    int bind(const std::string& host, int port);
    // The ports of every listener bound so far.
    std::vector<int> listeningPorts() const;
    // Starts the I/O threads and the handler pool; requests are served from now on.
    void start();
    // Closes the listener and every connection (their exchanges close) and ends the threads.
    // Idempotent.
    void stop() noexcept;
    bool isRunning() const noexcept;
    std::size_t connectionCount() const;
    // The cap on open connections across addresses, fixed by start; 0 before.
    std::size_t connectionCap() const;

    // Matchers: the path itself or any path below it ("/mcp", "/mcp/x"); any path below it only.
    static PathMatcher pathOrBelow(std::string path);
    static PathMatcher below(std::string prefix);

    class Core;

private:
    std::shared_ptr<Core> core_;
};

}  // namespace mcp::http
