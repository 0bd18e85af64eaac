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
#include <stdexcept>
#include <utility>
#include <vector>

#include "common/logger/Log.h"
#include "platform/Errors.h"
#include "platform/Executor.h"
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
// line break into the head, whatever a handler put in it.
std::string serializeHead(const HttpResponse& response, bool chunked, bool close) {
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
    if (close) out.append("Connection: close\r\n");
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
            if (equalsIgnoringCase(route.method, request.method) && route.matches(request.path)) return &route;
        return nullptr;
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

    bool admit(Connection* connection, const std::string& peer, const std::shared_ptr<Connection>& shared) {
        std::lock_guard lock(mutex);
        std::size_t& count = perPeer[peer];
        if (count >= settings.maxConnectionsPerPeer) {
            if (count == 0) perPeer.erase(peer);
            return false;
        }
        ++count;
        connections.emplace(connection, shared);
        return true;
    }

    void forget(Connection* connection, const std::string& peer) {
        std::lock_guard lock(mutex);
        if (connections.erase(connection) == 0) return;
        auto it = perPeer.find(peer);
        if (it != perPeer.end() && --it->second == 0) perPeer.erase(it);
    }

    void accept(Listener& listener);

    const HttpServerSettings settings;
    std::vector<Route> routes;
    Filter filter;

    // Before the io_context: a connection its queues still hold gives its slot back here when
    // they are destroyed.
    mutable std::mutex mutex;
    std::map<std::string, std::size_t> perPeer;
    std::map<Connection*, std::weak_ptr<Connection>> connections;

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

    // Over the peer's cap: a short 503, then the end.
    void reject() {
        HttpResponse response = plainAnswer(503, "Too many connections from this address");
        response.setHeader("Retry-After", "1");
        closeAfter_ = true;
        drain_ = false;
        state_ = State::FINISHING;
        queue(serializeHead(response, false, true) + response.body);
    }

    void sendReply(const std::shared_ptr<ExchangeImpl>& exchange, HttpResponse response) {
        if (exchange != exchange_ || state_ != State::HANDLING || streaming_) return;
        finish(std::move(response), !keepAlive_ || wantsClose(response) || core_.stopping.load());
    }

    void sendHead(const std::shared_ptr<ExchangeImpl>& exchange, HttpResponse head) {
        if (exchange != exchange_ || state_ != State::HANDLING || streaming_) return;
        streaming_ = true;
        closeAfter_ = !keepAlive_ || wantsClose(head);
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
            finish(HttpResponse(), !keepAlive_ || core_.stopping.load());
            return;
        }
        drain_ = false;
        state_ = State::FINISHING;
        queue("0\r\n\r\n");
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

    // Waits for the next request's first bytes, at most the idle time.
    void idle() {
        state_ = State::IDLE;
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
        if (reading_ || state_ == State::CLOSED) return;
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
                buffer_.consume(parser_->put(buffer_.data(), ec));
                if (ec) break;
            }
        } catch (const std::length_error&) {
            ec = bhttp::error::header_limit;
        }
        // In a body only what the parser holds back waits in the buffer: part of a chunk's
        // size line, or the trailer, which is held to the header limit.
        if (ec == bhttp::error::need_more && !parsingHead_ && buffer_.size() >= core_.settings.maxHeaderBytes)
            ec = bhttp::error::header_limit;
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
        stream_.expires_never();
        if (ec) {
            refuseMalformed(ec);
            return;
        }
        const auto& header = parser_->get();
        // Two Hosts, Origins or Referers would let the filter and a handler judge different ones
        // (a Referer stands in for a missing Origin); a transfer coding that does not end in
        // chunked leaves the body's end unknown (RFC 9112 sections 3.2 and 6.3).
        if (header.count(bhttp::field::host) > 1 || header.count(bhttp::field::origin) > 1 ||
            header.count(bhttp::field::referer) > 1 ||
            (header.count(bhttp::field::transfer_encoding) > 0 && !parser_->chunked())) {
            refuseMalformed(bhttp::error::bad_field);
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
        if (equalsIgnoringCase(request_->header("Expect"), "100-continue")) {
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
        std::string text = serializeHead(response, false, close);
        if (!hasNoBody(response.status)) text.append(response.body);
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
        if (!drain_ || reading_) {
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
        bool admitted = admit(connection.get(), peer, connection);
        if (!admitted) Log::debug("HTTP peer {} is at its connection cap; refusing one more", peer);
        asio::dispatch(connection->executor(), [connection, admitted] {
            if (admitted) {
                connection->start();
            } else {
                connection->reject();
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
