#include "mcp/http/HttpServer.h"

// clang-format off
// Asio's coroutine support uses std::exchange without including <utility> itself.
#include <utility>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
// clang-format on

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <exception>
#include <limits>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <utility>
#include <vector>

#include "common/logger/Log.h"
#include "platform/Errors.h"
#include "platform/Executor.h"
#include "platform/ResourceLimits.h"
#include "platform/Thread.h"

namespace mcp::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using common::logger::Log;

namespace {

// What one read takes while the connection waits for a request (or watches a busy one).
constexpr std::size_t FIRST_READ_BYTES = 4096;
// What one read takes while a request is parsed.
constexpr std::size_t PARSE_READ_BYTES = 65'536;
// After an answer that leaves a body unread, this much of it is still read and dropped, for at
// most this long: a socket closed with unread bytes is reset, and the reset can overtake the
// answer, so the sender would see a broken connection instead of the 413 or 401.
constexpr std::size_t DRAIN_BYTES = 1'048'576;
constexpr std::int64_t DRAIN_MILLIS = 2'000;
// A stream whose peer reads slower than it is fed is cut once this much waits for it.
constexpr std::size_t MAX_QUEUED_BYTES = 16'777'216;
// How long a failed accept (no file descriptors left) waits before the next.
constexpr std::int64_t ACCEPT_RETRY_MILLIS = 100;
// Descriptors start keeps out of the connection cap, at least: SSH connections, files, the
// process's own pipes and timers.
constexpr std::size_t RESERVED_DESCRIPTORS = 256;
// How long stop lets answers already handed over finish writing.
constexpr std::int64_t STOP_FLUSH_MILLIS = 2'000;
constexpr std::string_view CONTINUE = "HTTP/1.1 100 Continue\r\n\r\n";

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    CaseInsensitiveLess less;
    return !less(a, b) && !less(b, a);
}

// A malformed request, as opposed to a connection that broke or timed out.
bool isParseError(const beast::error_code& ec) {
    return ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
           ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
}

bool hasNoBody(int status) {
    return (status >= 100 && status < 200) || status == 204 || status == 304;
}

// The status line and headers. Framing headers are the server's own; a value never carries a
// line break into the head, whatever a handler put in it. An HTTP/1.0 client keeps a connection
// only when the answer says so (keepAlive10).
std::string serializeHead(const HttpResponse& response, bool chunked, bool close, bool keepAlive10 = false) {
    beast::string_view reason = bhttp::obsolete_reason(static_cast<bhttp::status>(response.status));
    std::string out =
        "HTTP/1.1 " + std::to_string(response.status) + " " + std::string(reason.data(), reason.size()) + "\r\n";
    for (const auto& [name, value] : response.headers) {
        if (equalsIgnoringCase(name, "Content-Length") || equalsIgnoringCase(name, "Transfer-Encoding") ||
            equalsIgnoringCase(name, "Connection"))
            continue;
        out.append(name).append(": ");
        for (char c : value)
            out.push_back(c == '\r' || c == '\n' ? ' ' : c);
        out.append("\r\n");
    }
    if (chunked) {
        out.append("Transfer-Encoding: chunked\r\n");
    } else if (!hasNoBody(response.status)) {
        out.append("Content-Length: ").append(std::to_string(response.body.size())).append("\r\n");
    }
    if (close) {
        out.append("Connection: close\r\n");
    } else if (keepAlive10) {
        out.append("Connection: keep-alive\r\n");
    }
    out.append("\r\n");
    return out;
}

HttpResponse plainAnswer(int status, std::string_view text) {
    HttpResponse response;
    response.status = status;
    response.setContent(std::string(text), "text/plain;charset=UTF-8");
    return response;
}

bool wantsClose(const HttpResponse& response) {
    return equalsIgnoringCase(response.header("Connection"), "close");
}

bool isHexDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// A Host value as RFC 9110 section 7.2 has it: uri-host [":" port], the host a bracketed IPv6
// address or a registered name (an IPv4 address is one too; RFC 3986 section 3.2.2). Handlers
// build URLs from it, so anything else is refused rather than passed on.
bool isHostAndPort(std::string_view value) {
    std::string_view rest;
    if (value.starts_with('[')) {
        const std::size_t close = value.find(']');
        if (close == std::string_view::npos) return false;
        const std::string_view literal = value.substr(1, close - 1);
        // No zone: a URI would need it written "%25", and no client sends one to a server.
        if (literal.find('%') != std::string_view::npos) return false;
        beast::error_code ec;
        asio::ip::make_address_v6(std::string(literal), ec);
        if (ec) return false;
        rest = value.substr(close + 1);
    } else {
        const std::size_t colon = value.find(':');
        const std::string_view name = value.substr(0, colon);
        if (name.empty()) return false;
        for (std::size_t i = 0; i < name.size(); ++i) {
            const char c = name[i];
            if (c == '%') {
                if (i + 2 >= name.size() || !isHexDigit(name[i + 1]) || !isHexDigit(name[i + 2])) return false;
                i += 2;
                continue;
            }
            const bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                                    c == '-' || c == '.' || c == '_' || c == '~';
            if (!unreserved && std::string_view("!$&'()*+,;=").find(c) == std::string_view::npos) return false;
        }
        rest = colon == std::string_view::npos ? std::string_view() : value.substr(colon);
    }
    if (rest.empty()) return true;
    const std::string_view port = rest.substr(1);
    if (rest[0] != ':' || port.empty() || port.size() > 5) return false;
    if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
    return std::stoi(std::string(port)) <= 65'535;
}

// The transfer codings of a request, in order, from every Transfer-Encoding field.
std::vector<std::string> transferCodings(const bhttp::request_parser<bhttp::string_body>::value_type& header) {
    std::vector<std::string> codings;
    auto [from, to] = header.equal_range(bhttp::field::transfer_encoding);
    for (auto it = from; it != to; ++it) {
        const std::string_view value(it->value().data(), it->value().size());
        std::size_t at = 0;
        while (at <= value.size()) {
            std::size_t comma = value.find(',', at);
            if (comma == std::string_view::npos) comma = value.size();
            std::string_view element = value.substr(at, comma - at);
            while (!element.empty() && (element.front() == ' ' || element.front() == '\t'))
                element.remove_prefix(1);
            while (!element.empty() && (element.back() == ' ' || element.back() == '\t'))
                element.remove_suffix(1);
            if (!element.empty()) codings.emplace_back(element);
            at = comma + 1;
        }
    }
    return codings;
}

}  // namespace

class Connection;

class ExchangeImpl final : public HttpExchange, public std::enable_shared_from_this<ExchangeImpl> {
public:
    explicit ExchangeImpl(std::shared_ptr<Connection> connection) : connection_(std::move(connection)) {}

    void reply(HttpResponse response) override;
    void startStream(HttpResponse head) override;
    bool write(std::string data) override;
    void end() override;
    bool isOpen() const override {
        std::lock_guard lock(mutex_);
        return connection_ != nullptr;
    }
    void onClosed(std::function<void()> callback) override {
        {
            std::lock_guard lock(mutex_);
            if (connection_) {
                callbacks_.push_back(std::move(callback));
                return;
            }
        }
        callback();
    }

    // Called by the connection, on its strand.
    void close() noexcept {
        std::vector<std::function<void()>> callbacks;
        std::shared_ptr<Connection> connection;
        {
            std::lock_guard lock(mutex_);
            connection = std::move(connection_);
            callbacks.swap(callbacks_);
        }
        for (auto& callback : callbacks) {
            try {
                callback();
            } catch (const std::exception& e) {
                // The connection is closing either way; the listener's failure is only reported.
                Log::debug("An HTTP exchange's close listener failed: {}", e.what());
            }
        }
    }

private:
    std::shared_ptr<Connection> connection() const {
        std::lock_guard lock(mutex_);
        return connection_;
    }

    mutable std::mutex mutex_;
    std::shared_ptr<Connection> connection_;
    std::vector<std::function<void()>> callbacks_;
};

class HttpServer::Core {
public:
    // One listening socket; the server may have several, each serving the same routes.
    struct Listener {
        explicit Listener(asio::io_context& ioc) : acceptor(asio::make_strand(ioc)), retry(ioc) {}
        tcp::acceptor acceptor;
        asio::steady_timer retry;
    };

    explicit Core(HttpServerSettings s) : settings(std::move(s)) {}

    const Route* findRoute(const HttpRequest& request) const {
        for (const Route& route : routes)
            if (route.method == request.method && route.matches(request.path)) return &route;
        return nullptr;
    }

    // Methods are case-sensitive (RFC 9110 section 9.1): "get" is no GET.
    bool knowsMethod(std::string_view method) const {
        return method == "HEAD" ||
               std::any_of(routes.begin(), routes.end(), [&](const Route& route) { return route.method == method; });
    }

    // False when the pool no longer takes jobs (the server is stopping).
    bool submit(std::function<void()> job) {
        try {
            workers->submit(std::move(job));
            return true;
        } catch (const platform::RejectedExecutionException&) {
            return false;
        }
    }

    enum class Admission { ADMITTED, PEER_FULL, SERVER_FULL };

    // Counts the connection in, or says which cap refuses it. On a full server, `evict` receives
    // a waiting connection of the busiest address, which is to make room for this one; the new
    // one is counted at once, so the count passes the cap by the evictions still under way.
    Admission admit(Connection* connection, const std::string& peer, const std::shared_ptr<Connection>& shared,
                    std::shared_ptr<Connection>& evict) {
        std::lock_guard lock(mutex);
        Peer& mine = perPeer[peer];
        if (mine.count >= settings.maxConnectionsPerPeer) {
            if (mine.count == 0) perPeer.erase(peer);
            return Admission::PEER_FULL;
        }
        if (connections.size() >= connectionCap) {
            auto busiest = perPeer.end();
            for (auto it = perPeer.begin(); it != perPeer.end(); ++it)
                if (!it->second.waiting.empty() &&
                    (busiest == perPeer.end() || it->second.count > busiest->second.count))
                    busiest = it;
            // Clearly more: two addresses one apart would only trade places.
            if (busiest == perPeer.end() || busiest->second.count <= mine.count + 1) {
                if (mine.count == 0) perPeer.erase(peer);
                return Admission::SERVER_FULL;
            }
            Connection* victim = *busiest->second.waiting.begin();
            busiest->second.waiting.erase(busiest->second.waiting.begin());
            if (auto it = connections.find(victim); it != connections.end()) evict = it->second.lock();
        }
        ++mine.count;
        connections.emplace(connection, shared);
        return Admission::ADMITTED;
    }

    // Whether the connection waits for a request (none is being handled), and so may give way.
    void setWaiting(Connection* connection, const std::string& peer, bool waiting) {
        std::lock_guard lock(mutex);
        auto it = perPeer.find(peer);
        if (it == perPeer.end() || !connections.contains(connection)) return;
        if (waiting) {
            it->second.waiting.insert(connection);
        } else {
            it->second.waiting.erase(connection);
        }
    }

    void forget(Connection* connection, const std::string& peer) {
        std::lock_guard lock(mutex);
        if (connections.erase(connection) == 0) return;
        auto it = perPeer.find(peer);
        if (it == perPeer.end()) return;
        it->second.waiting.erase(connection);
        if (--it->second.count == 0) perPeer.erase(it);
    }

    void accept(Listener& listener);

    const HttpServerSettings settings;
    std::vector<Route> routes;
    Filter filter;

    // Before the io_context: a connection its queues still hold gives its slot back here when
    // they are destroyed.
    struct Peer {
        std::size_t count = 0;
        std::set<Connection*> waiting;
    };
    mutable std::mutex mutex;
    std::map<std::string, Peer> perPeer;
    std::map<Connection*, std::weak_ptr<Connection>> connections;
    // Set by start, before the first accept.
    std::size_t connectionCap = 0;

    asio::io_context ioc;
    // Added by bind before start; a list, so that the accept handlers' references stay valid.
    std::list<Listener> listeners;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
    std::unique_ptr<platform::ExecutorService> workers;
    std::vector<std::unique_ptr<platform::Thread>> threads;

    std::atomic<bool> running{false};
    std::atomic<bool> stopping{false};
    std::mutex stopMutex;
};

class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(HttpServer::Core& core, tcp::socket socket, std::string peer)
        : core_(core), stream_(std::move(socket)), idleTimer_(stream_.get_executor()), peer_(std::move(peer)) {}
    // The slot is given back on every way out, an exception that left an I/O handler included:
    // that drops the last reference without a close.
    ~Connection() { core_.forget(this, peer_); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    tcp::socket::executor_type executor() { return stream_.get_executor(); }

    void start() {
        beast::error_code ignored;
        stream_.socket().set_option(tcp::no_delay(true), ignored);
        idle();
    }

    // Over a cap: a short 503, then the end.
    void reject(std::string_view reason) {
        HttpResponse response = plainAnswer(503, reason);
        response.setHeader("Retry-After", "1");
        closeAfter_ = true;
        drain_ = false;
        state_ = State::FINISHING;
        queue(serializeHead(response, false, true) + response.body);
    }

    void sendReply(const std::shared_ptr<ExchangeImpl>& exchange, HttpResponse response) {
        if (exchange != exchange_ || state_ != State::HANDLING || streaming_) return;
        finish(std::move(response), !keepAlive_ || inputDone() || wantsClose(response) || core_.stopping.load());
    }

    void sendHead(const std::shared_ptr<ExchangeImpl>& exchange, HttpResponse head) {
        if (exchange != exchange_ || state_ != State::HANDLING || streaming_) return;
        closeAfter_ = !keepAlive_ || inputDone() || wantsClose(head);
        if (headRequest_) {
            // The head is the whole answer; what the handler streams after it goes nowhere.
            drain_ = false;
            state_ = State::FINISHING;
            queue(serializeHead(head, true, closeAfter_, http10_));
            return;
        }
        if (inputEnded_ && holdsListeningStream()) {
            close();
            return;
        }
        streaming_ = true;
        queue(serializeHead(head, true, closeAfter_));
    }

    void sendChunk(const std::shared_ptr<ExchangeImpl>& exchange, std::string data) {
        if (exchange != exchange_ || state_ != State::HANDLING || !streaming_ || data.empty()) return;
        if (queuedBytes_ > MAX_QUEUED_BYTES) {
            Log::debug("HTTP peer {} reads too slowly for its stream; closing it", peer_);
            close();
            return;
        }
        char size[24];
        int length = std::snprintf(size, sizeof size, "%zx\r\n", data.size());
        std::string chunk;
        chunk.reserve(data.size() + static_cast<std::size_t>(length) + 2);
        chunk.append(size, static_cast<std::size_t>(length)).append(data).append("\r\n");
        queue(std::move(chunk));
    }

    void sendEnd(const std::shared_ptr<ExchangeImpl>& exchange) {
        if (exchange != exchange_ || state_ != State::HANDLING) return;
        if (!streaming_) {
            finish(HttpResponse(), !keepAlive_ || inputDone() || core_.stopping.load());
            return;
        }
        drain_ = false;
        state_ = State::FINISHING;
        queue("0\r\n\r\n");
    }

    // Gives way to a connection from a less busy address, unless a request has begun meanwhile.
    void evict() {
        if (state_ != State::IDLE && state_ != State::HEADER) return;
        Log::debug("HTTP server is full; closing a waiting connection of peer {}", peer_);
        close();
    }

    // Lets what is queued go out (for a short while), then closes.
    void shutdown() {
        if (state_ == State::CLOSED) return;
        if (writing_) {
            closeWhenFlushed_ = true;
            stream_.expires_after(std::chrono::milliseconds(STOP_FLUSH_MILLIS));
            return;
        }
        close();
    }

    void close() {
        if (state_ == State::CLOSED) return;
        state_ = State::CLOSED;
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
        stream_.close();
        idleTimer_.cancel();
        if (auto exchange = std::move(exchange_)) exchange->close();
        request_.reset();
        core_.forget(this, peer_);
    }

private:
    enum class State { IDLE, HEADER, FILTER, BODY, HANDLING, FINISHING, DRAINING, CLOSED };

    bool holdsListeningStream() const { return request_ && request_->method == "GET"; }

    // The peer has ended its input and every request it sent before has been taken up: the
    // answer now going out is the connection's last.
    bool inputDone() const { return inputEnded_ && buffer_.size() == 0; }

    // Waits for the next request's first bytes, at most the idle time.
    void idle() {
        state_ = State::IDLE;
        if (inputDone()) {
            close();
            return;
        }
        core_.setWaiting(this, peer_, true);
        if (buffer_.size() > 0 && !reading_) {
            readHeader();
            return;
        }
        if (reading_ && buffer_.size() > 0) {
            // A request already waits in the buffer behind a read that may never complete.
            beast::error_code ignored;
            stream_.socket().cancel(ignored);
            return;
        }
        idleTimer_.expires_after(std::chrono::milliseconds(core_.settings.idleTimeoutMillis));
        idleTimer_.async_wait([self = shared_from_this()](beast::error_code ec) {
            if (!ec && self->state_ == State::IDLE) self->close();
        });
        readSome();
    }

    // One read straight from the socket: the start of the next request, or, while a request is
    // being answered, what tells that its peer has gone.
    void readSome() {
        // After the end of input nothing more comes, and a read after one may never complete.
        if (reading_ || inputEnded_ || state_ == State::CLOSED) return;
        reading_ = true;
        stream_.socket().async_read_some(
            buffer_.prepare(FIRST_READ_BYTES),
            [self = shared_from_this()](beast::error_code ec, std::size_t n) { self->onSome(ec, n); });
    }

    void onSome(beast::error_code ec, std::size_t n) {
        reading_ = false;
        if (state_ == State::CLOSED) return;
        if (ec == asio::error::operation_aborted && state_ == State::IDLE) {
            readHeader();
            return;
        }
        if (ec == asio::error::eof && state_ != State::DRAINING) {
            // A peer that half-closes after its request still waits for the answer: the end of
            // its input ends the connection's requests, and the answers to those already in go
            // out before the close. A stream that answers a GET has no end of its own, though:
            // there the end of input is the client gone, as those who hold such streams count on.
            inputEnded_ = true;
            if (state_ == State::HANDLING && streaming_ && holdsListeningStream()) {
                close();
                return;
            }
            if (state_ == State::IDLE) {
                if (buffer_.size() == 0) {
                    close();
                } else {
                    readHeader();
                }
            }
            return;
        }
        if (ec) {
            close();
            return;
        }
        buffer_.commit(n);
        if (state_ == State::IDLE) {
            readHeader();
        } else if ((state_ == State::HANDLING || state_ == State::FINISHING) &&
                   buffer_.size() < core_.settings.maxHeaderBytes) {
            readSome();
        }
    }

    void readHeader() {
        idleTimer_.cancel();
        state_ = State::HEADER;
        parser_.emplace();
        parser_->header_limit(static_cast<std::uint32_t>(core_.settings.maxHeaderBytes));
        // The route's limit is set once the route is known; Content-Length is judged then too.
        // (An empty limit would refuse every announced length: Beast compares it as an optional.)
        parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
        parser_->eager(false);
        parsingHead_ = true;
        headRequest_ = false;
        folded_ = false;
        lastHeadByte_ = 0;
        stream_.expires_after(std::chrono::milliseconds(core_.settings.headerTimeoutMillis));
        parse();
    }

    // Feeds the buffer to the parser, reading more until the head (or the whole request) is in,
    // then goes on to onHeader or onBody. The parser is driven here rather than by Beast's read:
    // it throws on a field too long for its header table (a trailer field may be one), which
    // must end as an answer, not leave the I/O handler; and trailers need a limit it has not.
    void parse() {
        beast::error_code ec;
        try {
            while (!isParsed()) {
                if (buffer_.size() == 0) {
                    ec = bhttp::error::need_more;
                    break;
                }
                const std::size_t used = parser_->put(buffer_.data(), ec);
                if (parsingHead_) watchForFolds(buffer_.data(), used);
                buffer_.consume(used);
                if (ec) break;
            }
        } catch (const std::length_error&) {
            ec = bhttp::error::header_limit;
        }
        // In a body only what the parser holds back waits in the buffer: part of a chunk's
        // size line, or the trailer, which is held to the header limit.
        if (ec == bhttp::error::need_more && !parsingHead_ && buffer_.size() >= core_.settings.maxHeaderBytes)
            ec = bhttp::error::header_limit;
        if (ec == bhttp::error::need_more && inputEnded_) {
            onParseRead(asio::error::eof, 0);
            return;
        }
        if (ec == bhttp::error::need_more) {
            std::size_t room = PARSE_READ_BYTES;
            if (!parsingHead_) room = std::min(room, core_.settings.maxHeaderBytes - buffer_.size());
            stream_.async_read_some(
                buffer_.prepare(room),
                [self = shared_from_this()](beast::error_code read, std::size_t n) { self->onParseRead(read, n); });
            return;
        }
        onParsed(ec);
    }

    void onParseRead(beast::error_code ec, std::size_t n) {
        if (state_ == State::CLOSED) return;
        buffer_.commit(n);
        if (ec == asio::error::eof) {
            inputEnded_ = true;
            ec = bhttp::error::end_of_stream;
            if (parser_->got_some()) {
                ec = {};
                parser_->put_eof(ec);
            }
        }
        if (ec) {
            onParsed(ec);
            return;
        }
        parse();
    }

    // The parser joins a folded line (obs-fold) to the one before, so a folded Content-Length or
    // Authorization would be taken as if sent whole; a fold is refused instead (RFC 9112
    // section 5.2).
    void watchForFolds(asio::const_buffer head, std::size_t used) {
        const char* bytes = static_cast<const char*>(head.data());
        for (std::size_t i = 0; i < used; ++i) {
            if (lastHeadByte_ == '\n' && (bytes[i] == ' ' || bytes[i] == '\t')) folded_ = true;
            lastHeadByte_ = bytes[i];
        }
    }

    bool isParsed() const { return parsingHead_ ? parser_->is_header_done() : parser_->is_done(); }

    void onParsed(beast::error_code ec) {
        if (parsingHead_) {
            onHeader(ec);
        } else {
            onBody(ec);
        }
    }

    void onHeader(beast::error_code ec) {
        if (state_ == State::CLOSED) return;
        core_.setWaiting(this, peer_, false);
        stream_.expires_never();
        if (ec) {
            refuseMalformed(ec);
            return;
        }
        const auto& header = parser_->get();
        headRequest_ = header.method_string() == "HEAD";
        // Two Hosts, Origins or Referers would let the filter and a handler judge different ones
        // (a Referer stands in for a missing Origin); a transfer coding that does not end in
        // chunked leaves the body's end unknown (RFC 9112 sections 3.2 and 6.3). An HTTP/1.1
        // request names its host, and handlers build URLs from it (RFC 9112 section 3.2).
        auto host = header.find(bhttp::field::host);
        if (folded_ || header.count(bhttp::field::host) > 1 || header.count(bhttp::field::origin) > 1 ||
            header.count(bhttp::field::referer) > 1 ||
            (header.count(bhttp::field::transfer_encoding) > 0 && !parser_->chunked()) ||
            (host == header.end() && header.version() >= 11) ||
            (host != header.end() && !isHostAndPort(std::string_view(host->value().data(), host->value().size())))) {
            refuseMalformed(bhttp::error::bad_field);
            return;
        }
        // Only chunked is undone here: a body under any other coding would reach its handler
        // still encoded (RFC 9112 section 6.1).
        if (std::vector<std::string> codings = transferCodings(header);
            codings.size() > 1 || (codings.size() == 1 && !equalsIgnoringCase(codings.front(), "chunked"))) {
            refuse(plainAnswer(501, "Not Implemented"), true);
            return;
        }
        auto request = std::make_shared<HttpRequest>();
        request->method = std::string(header.method_string());
        request->target = std::string(header.target());
        request->path = request->target.substr(0, request->target.find('?'));
        for (const auto& field : header)
            request->headers.emplace(std::string(field.name_string()), std::string(field.value()));
        beast::error_code ignored;
        tcp::endpoint remote = stream_.socket().remote_endpoint(ignored);
        tcp::endpoint local = stream_.socket().local_endpoint(ignored);
        request->remoteAddress = peer_;
        request->remotePort = remote.port();
        request->localAddress = local.address().to_string();
        request->localPort = local.port();
        keepAlive_ = header.keep_alive();
        http10_ = header.version() < 11;
        request_ = std::move(request);
        state_ = State::FILTER;
        auto self = shared_from_this();
        std::shared_ptr<const HttpRequest> seen = request_;
        bool queued = core_.submit([self, seen] {
            HttpResponse response;
            bool go = true;
            if (self->core_.filter) {
                try {
                    go = self->core_.filter(*seen, response);
                } catch (const std::exception& e) {
                    Log::warn("The HTTP request filter failed", e);
                    response = plainAnswer(500, "Internal Server Error");
                    go = false;
                }
            }
            const HttpServer::Route* route = go ? self->core_.findRoute(*seen) : nullptr;
            asio::post(self->executor(), [self, go, route, response = std::move(response)]() mutable {
                self->afterFilter(go, route, std::move(response));
            });
        });
        if (!queued) close();
    }

    void afterFilter(bool go, const HttpServer::Route* route, HttpResponse response) {
        if (state_ != State::FILTER) return;
        if (!go) {
            refuse(std::move(response), !parser_->is_done());
            return;
        }
        if (!route) {
            if (!core_.knowsMethod(request_->method)) {
                refuse(plainAnswer(501, "Not Implemented"), !parser_->is_done());
                return;
            }
            refuse(plainAnswer(404, "Not Found"), !parser_->is_done());
            return;
        }
        route_ = route;
        std::size_t limit = route->maxBodyBytes != 0 ? route->maxBodyBytes : core_.settings.maxBodyBytes;
        if (auto length = parser_->content_length(); length && *length > limit) {
            // Not one byte of a body announced too long is read.
            refuse(tooLarge(), true, *length - limit <= DRAIN_BYTES);
            return;
        }
        parser_->body_limit(limit);
        if (parser_->is_done()) {
            startHandling();
            return;
        }
        // An HTTP/1.0 client knows no interim answer: its expectation is ignored (RFC 9110
        // section 10.1.1).
        if (!http10_ && equalsIgnoringCase(request_->header("Expect"), "100-continue")) {
            state_ = State::BODY;
            stream_.expires_after(std::chrono::milliseconds(core_.settings.writeTimeoutMillis));
            asio::async_write(stream_, asio::buffer(CONTINUE.data(), CONTINUE.size()),
                              [self = shared_from_this()](beast::error_code ec, std::size_t) {
                                  if (self->state_ == State::CLOSED) return;
                                  if (ec) {
                                      self->close();
                                      return;
                                  }
                                  self->readBody();
                              });
            return;
        }
        readBody();
    }

    void readBody() {
        state_ = State::BODY;
        stream_.expires_after(std::chrono::milliseconds(core_.settings.bodyTimeoutMillis));
        parser_->eager(true);
        parsingHead_ = false;
        parse();
    }

    void onBody(beast::error_code ec) {
        if (state_ == State::CLOSED) return;
        stream_.expires_never();
        if (ec == bhttp::error::body_limit) {
            refuse(tooLarge(), true);
            return;
        }
        if (ec) {
            refuseMalformed(ec);
            return;
        }
        startHandling();
    }

    // A request that cannot be parsed leaves no telling where the next one would start: it gets
    // one answer and the connection ends (RFC 9112 section 11.2). A broken or timed-out
    // connection just closes.
    void refuseMalformed(beast::error_code ec) {
        if (ec == bhttp::error::header_limit) {
            refuse(plainAnswer(431, "Request Header Fields Too Large"), true);
        } else if (isParseError(ec)) {
            refuse(plainAnswer(400, "Bad Request"), true);
        } else {
            close();
        }
    }

    HttpResponse tooLarge() const {
        HttpResponse response = plainAnswer(413, "Payload Too Large");
        if (route_ && route_->tooLargeRequest && request_)
            route_->tooLargeRequest(*request_, response);
        else if (route_ && route_->tooLarge)
            route_->tooLarge(response);
        return response;
    }

    void startHandling() {
        request_->body = std::move(parser_->get().body());
        parser_.reset();
        state_ = State::HANDLING;
        streaming_ = false;
        exchange_ = std::make_shared<ExchangeImpl>(shared_from_this());
        std::shared_ptr<ExchangeImpl> exchange = exchange_;
        std::shared_ptr<const HttpRequest> request = request_;
        const HttpServer::Route* route = route_;
        bool queued = core_.submit([exchange, request, route] {
            HttpResponse response;
            response.attach(exchange);
            try {
                route->handler(*request, response);
            } catch (const std::exception& e) {
                // The failure's text stays in the log: it may quote what the client sent.
                Log::warn("The HTTP handler for {} {} failed", request->method, request->path, e);
                if (response.isDeferred()) return;
                response = plainAnswer(500, "Internal Server Error");
            }
            if (!response.isDeferred()) exchange->reply(std::move(response));
        });
        if (!queued) {
            close();
            return;
        }
        readSome();
    }

    // Answers without a handler: the filter's refusal, 404, 413, 400. A body left unread makes
    // the connection end after the answer.
    void refuse(HttpResponse response, bool bodyUnread, bool drain = true) {
        state_ = State::HANDLING;
        streaming_ = false;
        drain_ = bodyUnread && drain;
        finish(std::move(response), bodyUnread || !keepAlive_ || wantsClose(response) || core_.stopping.load());
    }

    void finish(HttpResponse response, bool close) {
        closeAfter_ = close;
        state_ = State::FINISHING;
        std::string text = serializeHead(response, false, close, http10_);
        // A HEAD answer ends with its head, whoever filled in a body: the Content-Length it
        // carries is what a GET would have had.
        if (!hasNoBody(response.status) && !headRequest_) text.append(response.body);
        queue(std::move(text));
    }

    void queue(std::string bytes) {
        queuedBytes_ += bytes.size();
        outbox_.push_back(std::move(bytes));
        if (!writing_) writeNext();
    }

    void writeNext() {
        if (state_ == State::CLOSED) return;
        if (outbox_.empty()) {
            writing_ = false;
            if (closeWhenFlushed_) {
                close();
            } else if (state_ == State::FINISHING) {
                finishExchange();
            }
            return;
        }
        writing_ = true;
        // Whatever waits goes out in one write.
        auto batch = std::make_shared<std::string>(std::move(outbox_.front()));
        outbox_.pop_front();
        while (!outbox_.empty()) {
            batch->append(outbox_.front());
            outbox_.pop_front();
        }
        if (!closeWhenFlushed_) stream_.expires_after(std::chrono::milliseconds(core_.settings.writeTimeoutMillis));
        asio::async_write(stream_, asio::buffer(*batch),
                          [self = shared_from_this(), batch](beast::error_code ec, std::size_t) {
                              self->queuedBytes_ -= batch->size();
                              if (self->state_ == State::CLOSED) return;
                              if (ec) {
                                  self->close();
                                  return;
                              }
                              self->writeNext();
                          });
    }

    void finishExchange() {
        if (auto exchange = std::move(exchange_)) exchange->close();
        request_.reset();
        route_ = nullptr;
        streaming_ = false;
        if (state_ == State::CLOSED) return;
        if (!closeAfter_) {
            idle();
            return;
        }
        if (!drain_ || reading_ || inputEnded_) {
            close();
            return;
        }
        // Half-close, then take in (and drop) what the peer still sends, briefly.
        state_ = State::DRAINING;
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        stream_.expires_after(std::chrono::milliseconds(DRAIN_MILLIS));
        buffer_.consume(buffer_.size());
        drainSome(0);
    }

    void drainSome(std::size_t drained) {
        stream_.async_read_some(buffer_.prepare(FIRST_READ_BYTES),
                                [self = shared_from_this(), drained](beast::error_code ec, std::size_t n) {
                                    if (self->state_ == State::CLOSED) return;
                                    self->buffer_.consume(self->buffer_.size());
                                    if (ec || drained + n > DRAIN_BYTES) {
                                        self->close();
                                        return;
                                    }
                                    self->drainSome(drained + n);
                                });
    }

    HttpServer::Core& core_;
    beast::tcp_stream stream_;
    asio::steady_timer idleTimer_;
    const std::string peer_;
    beast::flat_buffer buffer_;
    std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
    std::shared_ptr<HttpRequest> request_;
    const HttpServer::Route* route_ = nullptr;
    std::shared_ptr<ExchangeImpl> exchange_;
    std::deque<std::string> outbox_;
    std::size_t queuedBytes_ = 0;
    State state_ = State::IDLE;
    bool reading_ = false;
    bool writing_ = false;
    bool streaming_ = false;
    bool keepAlive_ = true;
    bool closeAfter_ = false;
    bool drain_ = false;
    bool closeWhenFlushed_ = false;
    bool parsingHead_ = true;
    bool headRequest_ = false;
    bool http10_ = false;
    // The peer has ended its input: no request follows the ones already in.
    bool inputEnded_ = false;
    bool folded_ = false;
    char lastHeadByte_ = 0;
};

void ExchangeImpl::reply(HttpResponse response) {
    if (auto c = connection())
        asio::post(c->executor(), [c, self = shared_from_this(), response = std::move(response)]() mutable {
            c->sendReply(self, std::move(response));
        });
}

void ExchangeImpl::startStream(HttpResponse head) {
    if (auto c = connection())
        asio::post(c->executor(), [c, self = shared_from_this(), head = std::move(head)]() mutable {
            c->sendHead(self, std::move(head));
        });
}

bool ExchangeImpl::write(std::string data) {
    auto c = connection();
    if (!c) return false;
    asio::post(c->executor(), [c, self = shared_from_this(), data = std::move(data)]() mutable {
        c->sendChunk(self, std::move(data));
    });
    return true;
}

void ExchangeImpl::end() {
    if (auto c = connection()) asio::post(c->executor(), [c, self = shared_from_this()] { c->sendEnd(self); });
}

void HttpServer::Core::accept(Listener& listener) {
    Listener* const on = &listener;
    on->acceptor.async_accept(asio::make_strand(ioc), [this, on](beast::error_code ec, tcp::socket socket) {
        if (stopping.load() || !on->acceptor.is_open()) return;
        if (ec) {
            // Most often no descriptor is left; the next accept waits a little instead of spinning.
            Log::debug("Accepting an HTTP connection failed: {}", ec.message());
            on->retry.expires_after(std::chrono::milliseconds(ACCEPT_RETRY_MILLIS));
            on->retry.async_wait([this, on](beast::error_code waited) {
                if (!waited) asio::post(on->acceptor.get_executor(), [this, on] { accept(*on); });
            });
            return;
        }
        beast::error_code ignored;
        std::string peer = socket.remote_endpoint(ignored).address().to_string();
        auto connection = std::make_shared<Connection>(*this, std::move(socket), peer);
        std::shared_ptr<Connection> evicted;
        Admission admission = admit(connection.get(), peer, connection, evicted);
        if (admission == Admission::PEER_FULL)
            Log::debug("HTTP peer {} is at its connection cap; refusing one more", peer);
        if (admission == Admission::SERVER_FULL)
            Log::debug("HTTP server is at its connection cap; refusing peer {}", peer);
        if (evicted) asio::dispatch(evicted->executor(), [evicted] { evicted->evict(); });
        asio::dispatch(connection->executor(), [connection, admission] {
            switch (admission) {
                case Admission::ADMITTED:
                    connection->start();
                    break;
                case Admission::PEER_FULL:
                    connection->reject("Too many connections from this address");
                    break;
                case Admission::SERVER_FULL:
                    connection->reject("Too many connections");
                    break;
            }
        });
        accept(*on);
    });
}

HttpServer::HttpServer(HttpServerSettings settings) : core_(std::make_shared<Core>(std::move(settings))) {}

HttpServer::~HttpServer() {
    stop();
}

void HttpServer::addRoute(Route route) {
    core_->routes.push_back(std::move(route));
}

void HttpServer::route(std::string method, PathMatcher matches, Handler handler) {
    addRoute(Route{std::move(method), std::move(matches), std::move(handler), 0, nullptr});
}

void HttpServer::setFilter(Filter filter) {
    core_->filter = std::move(filter);
}

int HttpServer::bind(const std::string& host, int port) {
    std::string name = host;
    if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
    beast::error_code ec;
    tcp::endpoint endpoint;
    asio::ip::address address = asio::ip::make_address(name, ec);
    if (!ec) {
        endpoint = tcp::endpoint(address, static_cast<unsigned short>(port));
    } else {
        tcp::resolver resolver(core_->ioc);
        auto results = resolver.resolve(name, std::to_string(port), ec);
        if (ec || results.empty()) throw platform::IOException(ec ? ec.message() : "no address for " + host);
        endpoint = results.begin()->endpoint();
    }
    Core::Listener& listener = core_->listeners.emplace_back(core_->ioc);
    tcp::acceptor& acceptor = listener.acceptor;
    // SO_REUSEADDR so a restarted server binds past its old connections in TIME_WAIT; nothing
    // that would let a second listener share the port.
    if (!acceptor.open(endpoint.protocol(), ec) && !acceptor.set_option(tcp::acceptor::reuse_address(true), ec) &&
        !acceptor.bind(endpoint, ec) && !acceptor.listen(asio::socket_base::max_listen_connections, ec)) {
        return acceptor.local_endpoint().port();
    }
    std::string reason = ec.message();
    core_->listeners.pop_back();
    throw platform::IOException(reason);
}

std::vector<int> HttpServer::listeningPorts() const {
    std::vector<int> ports;
    for (const Core::Listener& listener : core_->listeners) {
        beast::error_code ec;
        const tcp::endpoint local = listener.acceptor.local_endpoint(ec);
        if (!ec) ports.push_back(local.port());
    }
    return ports;
}

void HttpServer::start() {
    Core& core = *core_;
    if (core.running.exchange(true)) return;
    {
        std::size_t limit = platform::openFileLimit();
        std::size_t reserve = std::max(RESERVED_DESCRIPTORS, limit / 4);
        std::size_t room = limit > 2 * reserve ? limit - reserve : limit / 2;
        std::lock_guard lock(core.mutex);
        core.connectionCap = std::min(core.settings.maxConnections, room);
        Log::debug("HTTP server holds at most {} connections (descriptor limit {})", core.connectionCap, limit);
    }
    core.work.emplace(core.ioc.get_executor());
    core.workers = platform::newFixedThreadPool("mcp-http-worker", core.settings.workerThreads);
    for (int i = 0; i < core.settings.ioThreads; ++i) {
        auto thread = std::make_unique<platform::Thread>("mcp-http-io-" + std::to_string(i + 1), [&core] {
            while (true) {
                try {
                    core.ioc.run();
                    return;
                } catch (const std::exception& e) {
                    Log::warn("An HTTP I/O handler failed", e);
                }
            }
        });
        thread->start();
        core.threads.push_back(std::move(thread));
    }
    for (Core::Listener& listener : core.listeners)
        asio::post(listener.acceptor.get_executor(), [&core, &listener] { core.accept(listener); });
}

void HttpServer::stop() noexcept {
    Core& core = *core_;
    std::lock_guard stopping(core.stopMutex);
    if (!core.running.load() || core.stopping.exchange(true)) {
        core.stopping.store(true);
        return;
    }
    try {
        for (Core::Listener& listener : core.listeners)
            asio::post(listener.acceptor.get_executor(), [&listener] {
                beast::error_code ignored;
                listener.acceptor.close(ignored);
                listener.retry.cancel();
            });
        std::vector<std::shared_ptr<Connection>> open;
        {
            std::lock_guard lock(core.mutex);
            for (auto& [raw, weak] : core.connections)
                if (auto connection = weak.lock()) open.push_back(std::move(connection));
        }
        for (auto& connection : open)
            asio::post(connection->executor(), [connection] { connection->shutdown(); });
        open.clear();
        core.workers->shutdownNow();
        core.workers->awaitTermination(STOP_FLUSH_MILLIS);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(STOP_FLUSH_MILLIS * 2);
        while (connectionCount() > 0 && std::chrono::steady_clock::now() < deadline)
            platform::Thread::sleepFor(5);
        core.work.reset();
        core.ioc.stop();
        for (auto& thread : core.threads)
            thread->join();
        core.threads.clear();
    } catch (const std::exception& e) {
        // Stopping goes on as far as it can; the process's end takes the rest.
        Log::debug("Stopping the HTTP server failed: {}", e.what());
    }
    core.running.store(false);
}

bool HttpServer::isRunning() const noexcept {
    return core_->running.load() && !core_->stopping.load();
}

std::size_t HttpServer::connectionCount() const {
    std::lock_guard lock(core_->mutex);
    return core_->connections.size();
}

std::size_t HttpServer::connectionCap() const {
    std::lock_guard lock(core_->mutex);
    return core_->connectionCap;
}

HttpServer::PathMatcher HttpServer::pathOrBelow(std::string path) {
    return [path = std::move(path)](std::string_view candidate) {
        return candidate == path || (candidate.size() > path.size() && candidate.starts_with(path) &&
                                     (path.ends_with('/') || candidate[path.size()] == '/'));
    };
}

HttpServer::PathMatcher HttpServer::below(std::string prefix) {
    if (!prefix.ends_with('/')) prefix.push_back('/');
    return [prefix = std::move(prefix)](std::string_view candidate) { return candidate.starts_with(prefix); };
}

}  // namespace mcp::http
