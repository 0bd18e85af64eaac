#include "mcp/framework/StreamableHttpTransport.h"

#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <exception>
#include <functional>
#include <optional>
#include <utility>

#include "common/logger/Log.h"
#include "mcp/framework/McpSession.h"
#include "mcp/http/HttpServer.h"
#include "platform/Errors.h"

namespace mcp::framework {
namespace {

using common::logger::Log;

constexpr const char* SESSION_HEADER = "Mcp-Session-Id";
constexpr const char* VERSION_HEADER = "MCP-Protocol-Version";
constexpr const char* JSON_TYPE = "application/json";
constexpr const char* SSE_TYPE = "text/event-stream";
// Codes of the error bodies that HTTP refusals carry; the status says the rest.
constexpr int BAD_REQUEST_CODE = -32000;
constexpr int SESSION_NOT_FOUND_CODE = -32001;
// The first revision whose clients take an SSE event without data (the priming event).
constexpr std::string_view PRIMING_REVISION = "2025-11-25";
constexpr std::string_view KEEP_ALIVE_COMMENT = ": keep-alive\n\n";
// The timer never sleeps longer than this, so eviction stays close to its time.
constexpr std::int64_t MAX_TICK_MILLIS = 1000;

// The messages bound for one HTTP response: the answer of a POST with the notifications before
// it, or everything a GET stream carries. Its listener is woken after each message and at the
// close; it takes the messages with next, on whatever thread woke it, one waker at a time.
class Channel {
public:
    enum class Next { MESSAGE, EMPTY, CLOSED };

    void push(std::string text, bool isAnswer) {
        {
            std::lock_guard lock(mutex_);
            if (closed_) return;
            queue_.emplace_back(std::move(text), isAnswer);
        }
        wake();
    }
    void close() {
        {
            std::lock_guard lock(mutex_);
            if (closed_) return;
            closed_ = true;
        }
        wake();
    }
    bool isClosed() const {
        std::lock_guard lock(mutex_);
        return closed_;
    }
    // Sets the listener and wakes it once for what came before.
    void listen(std::function<void()> listener) {
        {
            std::lock_guard lock(mutex_);
            listener_ = std::move(listener);
        }
        wake();
    }
    // Takes the next message without waiting. Messages queued before a close still come.
    Next next(std::string& text, bool& isAnswer) {
        std::lock_guard lock(mutex_);
        if (queue_.empty()) return closed_ ? Next::CLOSED : Next::EMPTY;
        text = std::move(queue_.front().first);
        isAnswer = queue_.front().second;
        queue_.pop_front();
        return Next::MESSAGE;
    }
    // The listener is done with the channel: it is closed and let go of.
    void finish() {
        std::function<void()> listener;
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
            queue_.clear();
            listener.swap(listener_);
            stream_.reset();
        }
    }

    // The SSE stream the channel feeds, for keep-alive comments; none for a JSON answer.
    std::shared_ptr<http::HttpExchange> stream() const {
        std::lock_guard lock(mutex_);
        return stream_;
    }
    void setStream(std::shared_ptr<http::HttpExchange> stream) {
        std::lock_guard lock(mutex_);
        stream_ = std::move(stream);
    }
    std::atomic<std::int64_t> lastWrite{0};
    // Serialises the listener's runs, so messages go out in the order they came.
    std::mutex drainMutex;

private:
    void wake() {
        std::function<void()> listener;
        {
            std::lock_guard lock(mutex_);
            listener = listener_;
        }
        if (listener) listener();
    }

    mutable std::mutex mutex_;
    std::deque<std::pair<std::string, bool>> queue_;
    std::function<void()> listener_;
    std::shared_ptr<http::HttpExchange> stream_;
    bool closed_ = false;
};

Json errorBody(int code, std::string_view message) {
    return JsonRpc::error(nullptr, code, message);
}

void refuse(http::HttpResponse& response, int status, int code, std::string_view message) {
    response.status = status;
    // A message may quote what the client sent, malformed UTF-8 included.
    response.setContent(errorBody(code, message).dump(-1, ' ', false, Json::error_handler_t::replace), JSON_TYPE);
}

std::string newSessionId() {
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1)
        throw platform::IllegalStateException("The random generator failed to make a session id");
    static constexpr char HEX[] = "0123456789abcdef";
    std::string id;
    for (unsigned char b : bytes) {
        id.push_back(HEX[b >> 4]);
        id.push_back(HEX[b & 0x0f]);
    }
    return id;
}

std::string lowerCase(std::string_view text) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; });
    return lower;
}

// An origin compared without case and without a trailing slash.
std::string normalizeOrigin(std::string_view origin) {
    std::string lower = lowerCase(origin);
    while (!lower.empty() && lower.back() == '/')
        lower.pop_back();
    return lower;
}

bool acceptsEventStream(const http::HttpRequest& request) {
    return lowerCase(request.header("Accept")).find(SSE_TYPE) != std::string::npos;
}

// True when the message (or any member of a batch) is a request for `method`.
bool hasRequest(const Json& message, std::string_view method = {}) {
    auto matches = [&](const Json& one) {
        if (!JsonRpc::isRequest(one)) return false;
        return method.empty() || (one["method"].is_string() && one["method"].get<std::string>() == method);
    };
    if (message.is_array()) return std::any_of(message.begin(), message.end(), matches);
    return matches(message);
}

std::string sseEvent(const std::string& data) {
    std::string event;
    event.reserve(data.size() + 24);
    event.append("event: message\ndata: ").append(data).append("\n\n");
    return event;
}

// The text of an error answer, for telling a failed initialize from a good one.
bool isErrorAnswer(const std::string& text) {
    try {
        Json answer = Json::parse(text);
        return answer.is_object() && answer.contains("error");
    } catch (const Json::exception&) {
        return true;
    }
}

}  // namespace

struct StreamableHttpTransport::HttpSession {
    std::string id;
    std::unique_ptr<McpSession> mcp;
    std::atomic<std::int64_t> lastActivity{0};
    std::atomic<std::int64_t> lastPing{0};
    // Requests of this session being served now; a session with any is never idle.
    std::atomic<int> active{0};
    std::atomic<bool> ended{false};

    std::mutex streamsMutex;
    std::shared_ptr<Channel> getStream;
    // Open POST responses, ended with the session so their exchanges close.
    std::vector<std::weak_ptr<Channel>> postChannels;

    std::shared_ptr<Channel> currentGetStream() {
        std::lock_guard lock(streamsMutex);
        return getStream;
    }
    // A request being served, an open GET stream or a tool call still running (its POST may have
    // gone) keeps the session from being idle.
    bool busy() {
        if (active.load() > 0 || mcp->runningToolCalls() > 0) return true;
        std::shared_ptr<Channel> stream = currentGetStream();
        return stream && !stream->isClosed();
    }
    void track(const std::shared_ptr<Channel>& channel) {
        std::lock_guard lock(streamsMutex);
        std::erase_if(postChannels, [](const std::weak_ptr<Channel>& c) { return c.expired(); });
        postChannels.push_back(channel);
    }
    // Every open channel: the GET stream's and the POSTs'.
    std::vector<std::shared_ptr<Channel>> streams() {
        std::vector<std::shared_ptr<Channel>> open;
        std::lock_guard lock(streamsMutex);
        if (getStream) open.push_back(getStream);
        for (auto& weak : postChannels)
            if (auto channel = weak.lock()) open.push_back(std::move(channel));
        return open;
    }
    // Ends the MCP session, then every stream. Running tool calls are interrupted first, so their
    // answers (errors) still reach the streams and POSTs that wait for them.
    void end() {
        if (ended.exchange(true)) return;
        mcp->close();
        std::vector<std::shared_ptr<Channel>> channels;
        {
            std::lock_guard lock(streamsMutex);
            if (getStream) channels.push_back(std::move(getStream));
            for (auto& weak : postChannels)
                if (auto channel = weak.lock()) channels.push_back(std::move(channel));
            postChannels.clear();
        }
        for (auto& channel : channels)
            channel->close();
    }
};

namespace {

// Counts a request as served while it lives; it lives as long as its answer is still to come.
class ActiveRequest {
public:
    ActiveRequest(std::shared_ptr<void> session, std::atomic<int>& active, std::atomic<std::int64_t>& lastActivity,
                  const platform::Clock& clock)
        : session_(std::move(session)), active_(active), lastActivity_(lastActivity), clock_(clock) {
        ++active_;
        lastActivity_.store(clock_.monotonicMillis());
    }
    ~ActiveRequest() {
        lastActivity_.store(clock_.monotonicMillis());
        --active_;
    }
    ActiveRequest(const ActiveRequest&) = delete;
    ActiveRequest& operator=(const ActiveRequest&) = delete;

private:
    std::shared_ptr<void> session_;  // keeps the counters alive
    std::atomic<int>& active_;
    std::atomic<std::int64_t>& lastActivity_;
    const platform::Clock& clock_;
};

// The protocol revision the request speaks: its MCP-Protocol-Version header, or for an
// initialize the revision it asks for.
std::string requestRevision(const http::HttpRequest& request, const Json& message) {
    if (request.hasHeader(VERSION_HEADER)) return request.header(VERSION_HEADER);
    if (message.is_object() && message.contains("params") && message["params"].is_object()) {
        const Json& params = message["params"];
        if (params.contains("protocolVersion") && params["protocolVersion"].is_string())
            return params["protocolVersion"].get<std::string>();
    }
    return "2025-03-26";
}

// Starts an SSE answer on `exchange` and feeds it from `channel` until its answer (or its end).
// Clients of recent revisions first get the priming event: an id, the reconnection delay and no
// data.
void streamChannel(const std::shared_ptr<Channel>& channel, const std::shared_ptr<http::HttpExchange>& exchange,
                   std::shared_ptr<ActiveRequest> guard, bool priming, std::int64_t retryMillis,
                   const platform::Clock& clock) {
    http::HttpResponse head;
    head.status = 200;
    head.setHeader("Content-Type", SSE_TYPE);
    head.setHeader("Cache-Control", "no-cache");
    exchange->startStream(std::move(head));
    if (priming) exchange->write("id: 0\nretry: " + std::to_string(retryMillis) + "\ndata: \n\n");
    channel->lastWrite.store(clock.monotonicMillis());
    channel->setStream(exchange);
    std::weak_ptr<Channel> weak = channel;
    // The guard lives as long as the listener: until the answer has gone out.
    channel->listen([weak, exchange, guard = std::move(guard), &clock] {
        auto owner = weak.lock();
        if (!owner) return;
        std::lock_guard drain(owner->drainMutex);
        std::string text;
        bool isAnswer = false;
        while (true) {
            Channel::Next next = owner->next(text, isAnswer);
            if (next == Channel::Next::EMPTY) return;
            if (next == Channel::Next::CLOSED || isAnswer) {
                if (next == Channel::Next::MESSAGE) exchange->write(sseEvent(text));
                exchange->end();
                owner->finish();
                return;
            }
            exchange->write(sseEvent(text));
            owner->lastWrite.store(clock.monotonicMillis());
        }
    });
    // A stream whose peer has gone takes nothing more.
    exchange->onClosed([weak] {
        if (auto owner = weak.lock()) owner->close();
    });
}

}  // namespace

StreamableHttpTransport::StreamableHttpTransport(const McpServer& server, StreamableHttpSettings settings,
                                                 const platform::Clock& clock)
    : server_(server), settings_(std::move(settings)), clock_(clock) {}

StreamableHttpTransport::~StreamableHttpTransport() {
    close();
}

bool StreamableHttpTransport::isLoopbackOrigin(std::string_view origin) {
    std::string lower = normalizeOrigin(origin);
    std::string_view rest = lower;
    if (rest.starts_with("http://"))
        rest.remove_prefix(7);
    else if (rest.starts_with("https://"))
        rest.remove_prefix(8);
    else
        return false;
    std::string_view host;
    if (rest.starts_with('[')) {
        std::size_t close = rest.find(']');
        if (close == std::string_view::npos) return false;
        host = rest.substr(0, close + 1);
        rest.remove_prefix(close + 1);
    } else {
        std::size_t colon = rest.find(':');
        host = rest.substr(0, colon);
        rest.remove_prefix(colon == std::string_view::npos ? rest.size() : colon);
    }
    // Only a port may follow the host: anything else (a path, user info) is not an origin.
    if (!rest.empty()) {
        if (rest.front() != ':' || rest.size() == 1) return false;
        if (!std::all_of(rest.begin() + 1, rest.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
    }
    if (host == "localhost" || host == "[::1]") return true;
    if (!host.starts_with("127.")) return false;
    // A dotted quad: four decimal parts of at most three digits each.
    int parts = 0;
    std::size_t digits = 0;
    for (char c : host) {
        if (c == '.') {
            if (digits == 0) return false;
            ++parts;
            digits = 0;
        } else if (c >= '0' && c <= '9' && ++digits <= 3) {
            continue;
        } else {
            return false;
        }
    }
    return parts == 3 && digits > 0;
}

void StreamableHttpTransport::mount(http::HttpServer& http) {
    for (const char* method : {"POST", "GET", "DELETE"}) {
        http::HttpServer::Route route;
        route.method = method;
        route.matches = http::HttpServer::pathOrBelow(settings_.endpoint);
        std::string_view name = method;
        if (name == "POST") {
            route.handler = [this](const http::HttpRequest& rq, http::HttpResponse& rs) { handlePost(rq, rs); };
        } else if (name == "GET") {
            route.handler = [this](const http::HttpRequest& rq, http::HttpResponse& rs) { handleGet(rq, rs); };
        } else {
            route.handler = [this](const http::HttpRequest& rq, http::HttpResponse& rs) { handleDelete(rq, rs); };
        }
        route.maxBodyBytes = settings_.maxRequestBytes;
        route.tooLarge = [limit = settings_.maxRequestBytes](http::HttpResponse& response) {
            refuse(response, 413, BAD_REQUEST_CODE,
                   "Payload Too Large: a message may hold at most " + std::to_string(limit) + " bytes");
        };
        http.addRoute(std::move(route));
    }
    std::lock_guard lock(mutex_);
    if (!timer_ && !closed_) {
        timer_ = std::make_unique<platform::Thread>(
            "mcp-http-timer", [this] { runTimer(); }, true);
        timer_->start();
    }
}

void StreamableHttpTransport::close() {
    std::map<std::string, std::shared_ptr<HttpSession>> sessions;
    std::unique_ptr<platform::Thread> timer;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        sessions.swap(sessions_);
        timer = std::move(timer_);
        timerWake_.notify_all();
    }
    if (timer) timer->join();
    for (auto& [id, session] : sessions)
        session->end();
}

std::size_t StreamableHttpTransport::sessionCount() const {
    std::lock_guard lock(mutex_);
    return sessions_.size();
}

void StreamableHttpTransport::runTimer() {
    std::int64_t tickMillis = std::clamp<std::int64_t>(settings_.keepAliveMillis, 1, MAX_TICK_MILLIS);
    std::unique_lock lock(mutex_);
    while (!closed_) {
        timerWake_.wait_for(lock, std::chrono::milliseconds(tickMillis));
        if (closed_) break;
        lock.unlock();
        try {
            tick();
        } catch (const std::exception& e) {
            Log::warn("MCP HTTP timer round failed", e);
        }
        lock.lock();
    }
}

void StreamableHttpTransport::tick() {
    std::int64_t now = clock_.monotonicMillis();
    std::vector<std::shared_ptr<HttpSession>> all;
    {
        std::lock_guard lock(mutex_);
        all.reserve(sessions_.size());
        for (const auto& [id, session] : sessions_)
            all.push_back(session);
    }
    // Looking at a session's streams and calls takes their locks, so it happens outside ours.
    std::vector<std::shared_ptr<HttpSession>> live;
    std::vector<std::shared_ptr<HttpSession>> idle;
    for (auto& session : all) {
        if (session->busy()) {
            // Idleness counts from the end of the last activity, whatever kind it was.
            session->lastActivity.store(now);
            live.push_back(std::move(session));
        } else if (now - session->lastActivity.load() >= settings_.sessionIdleTimeoutMillis) {
            idle.push_back(std::move(session));
        } else {
            live.push_back(std::move(session));
        }
    }
    {
        std::lock_guard lock(mutex_);
        // A request that came meanwhile keeps its session.
        std::erase_if(idle, [&](const std::shared_ptr<HttpSession>& session) {
            auto it = sessions_.find(session->id);
            if (it == sessions_.end() || it->second != session) return true;
            if (session->active.load() > 0) return true;
            sessions_.erase(it);
            return false;
        });
    }
    for (auto& session : idle) {
        Log::debug("Evicting MCP session {} after {} ms idle", session->id, now - session->lastActivity.load());
        session->end();
    }
    for (auto& session : live) {
        session->mcp->expireRequests();
        for (const auto& channel : session->streams()) {
            auto stream = channel->stream();
            if (!stream || now - channel->lastWrite.load() < settings_.keepAliveMillis) continue;
            channel->lastWrite.store(now);
            stream->write(std::string(KEEP_ALIVE_COMMENT));
        }
        if (!session->currentGetStream() || now - session->lastPing.load() < settings_.keepAliveMillis) continue;
        session->lastPing.store(now);
        std::string id = session->id;
        session->mcp->sendRequest("ping", Json::object(), settings_.requestTimeoutMillis, [id](const Json& response) {
            if (response.is_null()) Log::debug("MCP session {} did not answer a keep-alive ping in time", id);
        });
    }
}

bool StreamableHttpTransport::admit(const http::HttpRequest& request, http::HttpResponse& response) const {
    if (request.hasHeader("Origin")) {
        std::string origin = request.header("Origin");
        bool allowed =
            isLoopbackOrigin(origin) ||
            std::any_of(settings_.allowedOrigins.begin(), settings_.allowedOrigins.end(),
                        [&](const std::string& own) { return normalizeOrigin(own) == normalizeOrigin(origin); });
        if (!allowed) {
            refuse(response, 403, BAD_REQUEST_CODE, "Forbidden: Origin not allowed");
            return false;
        }
    }
    if (request.hasHeader(VERSION_HEADER)) {
        std::string version = request.header(VERSION_HEADER);
        const auto& supported = McpServer::supportedProtocolVersions();
        if (std::find(supported.begin(), supported.end(), version) == supported.end()) {
            std::string list;
            for (const std::string& v : supported)
                list.append(list.empty() ? "" : ", ").append(v);
            refuse(response, 400, BAD_REQUEST_CODE,
                   "Bad Request: Unsupported protocol version (supported versions: " + list + ")");
            return false;
        }
    }
    std::lock_guard lock(mutex_);
    if (closed_) {
        refuse(response, 503, BAD_REQUEST_CODE, "Service Unavailable: the server is closing");
        return false;
    }
    return true;
}

std::shared_ptr<StreamableHttpTransport::HttpSession> StreamableHttpTransport::findSession(
    const http::HttpRequest& request, http::HttpResponse& response) {
    if (!request.hasHeader(SESSION_HEADER)) {
        refuse(response, 400, BAD_REQUEST_CODE, "Bad Request: Mcp-Session-Id header is required");
        return nullptr;
    }
    std::string id = request.header(SESSION_HEADER);
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) {
        refuse(response, 404, SESSION_NOT_FOUND_CODE, "Session not found");
        return nullptr;
    }
    return it->second;
}

std::shared_ptr<StreamableHttpTransport::HttpSession> StreamableHttpTransport::createSession() {
    {
        // Checked again as it is added; this spares making a session only to drop it.
        std::lock_guard lock(mutex_);
        if (sessions_.size() >= settings_.maxSessions) return nullptr;
    }
    auto session = std::make_shared<HttpSession>();
    session->id = newSessionId();
    session->lastActivity.store(clock_.monotonicMillis());
    session->lastPing.store(clock_.monotonicMillis());
    // Messages that belong to no POST go to the GET stream when one is open, else nowhere: the
    // transport defines no other place, and the session must not end for want of one.
    std::weak_ptr<HttpSession> weak = session;
    session->mcp = std::make_unique<McpSession>(
        server_,
        [weak](const std::string& text) {
            if (auto owner = weak.lock())
                if (auto stream = owner->currentGetStream()) stream->push(text, false);
            return true;
        },
        clock_);
    std::lock_guard lock(mutex_);
    if (closed_) throw platform::IllegalStateException("The MCP HTTP transport is closed");
    if (sessions_.size() >= settings_.maxSessions) return nullptr;
    sessions_.emplace(session->id, session);
    return session;
}

void StreamableHttpTransport::removeSession(const std::string& id) {
    std::shared_ptr<HttpSession> session;
    {
        std::lock_guard lock(mutex_);
        auto it = sessions_.find(id);
        if (it == sessions_.end()) return;
        session = std::move(it->second);
        sessions_.erase(it);
    }
    session->end();
}

void StreamableHttpTransport::handlePost(const http::HttpRequest& request, http::HttpResponse& response) {
    if (!admit(request, response)) return;
    Json message;
    try {
        message = JsonRpc::parse(request.body);
    } catch (const JsonRpcException& e) {
        refuse(response, 400, e.code(), e.what());
        return;
    }
    if (!message.is_object() && !message.is_array()) {
        refuse(response, 400, JsonRpc::INVALID_REQUEST, "Invalid Request: a message must be a JSON object");
        return;
    }
    bool isInitialize = hasRequest(message, "initialize") && message.is_object();
    std::shared_ptr<HttpSession> session;
    if (isInitialize && !request.hasHeader(SESSION_HEADER)) {
        session = createSession();
        if (!session) {
            refuse(response, 503, BAD_REQUEST_CODE,
                   "Service Unavailable: too many sessions (at most " + std::to_string(settings_.maxSessions) +
                       "); end an unused one with DELETE or wait until an idle one expires");
            return;
        }
    } else {
        session = findSession(request, response);
        if (!session) return;
        if (isInitialize) {
            // A session is initialised once; a client that starts over opens a new one.
            refuse(response, 400, JsonRpc::INVALID_REQUEST, "Invalid Request: the session is already initialized");
            return;
        }
    }
    auto guard = std::make_shared<ActiveRequest>(session, session->active, session->lastActivity, clock_);

    auto channel = std::make_shared<Channel>();
    session->track(channel);
    if (session->ended.load()) channel->close();
    bool streamed = hasRequest(message, "tools/call") && acceptsEventStream(request);
    std::weak_ptr<HttpSession> weak = session;
    McpSession::ReplyWriter replies = [channel, weak, streamed, &clock = clock_](const std::string& text,
                                                                                 bool isAnswer) {
        // An answer ends a call whether or not its POST still waits for it: idleness starts here.
        if (isAnswer)
            if (auto owner = weak.lock()) owner->lastActivity.store(clock.monotonicMillis());
        if (streamed || isAnswer) {
            channel->push(text, isAnswer);
        } else if (auto owner = weak.lock()) {
            // A JSON answer has room for nothing but itself.
            if (auto stream = owner->currentGetStream()) stream->push(text, false);
        }
        return true;
    };
    if (!session->mcp->handleMessage(message, replies)) {
        response.status = 202;
        return;
    }
    if (streamed) {
        bool priming = requestRevision(request, message) >= PRIMING_REVISION;
        streamChannel(channel, response.defer(), guard, priming, settings_.retryMillis, clock_);
        return;
    }
    std::string text;
    bool isAnswer = false;
    if (isInitialize) {
        // Answered at once; a refused initialize leaves no session behind.
        while (channel->next(text, isAnswer) == Channel::Next::MESSAGE && !isAnswer) {
        }
        if (!isAnswer || isErrorAnswer(text)) {
            removeSession(session->id);
            if (!isAnswer) {
                refuse(response, 404, SESSION_NOT_FOUND_CODE, "Session not found");
                return;
            }
        } else {
            response.setHeader(SESSION_HEADER, session->id);
        }
        channel->finish();
        response.status = 200;
        response.setContent(text, JSON_TYPE);
        return;
    }
    // The answer may still be on its way from a tool call: it goes out when it comes, or a 404
    // when the session ends first.
    std::shared_ptr<http::HttpExchange> exchange = response.defer();
    std::weak_ptr<Channel> weakChannel = channel;
    channel->listen([weakChannel, exchange, guard] {
        auto owner = weakChannel.lock();
        if (!owner) return;
        std::lock_guard drain(owner->drainMutex);
        std::string answer;
        bool last = false;
        while (true) {
            Channel::Next next = owner->next(answer, last);
            if (next == Channel::Next::EMPTY) return;
            if (next == Channel::Next::MESSAGE && !last) continue;
            http::HttpResponse reply;
            if (next == Channel::Next::CLOSED) {
                refuse(reply, 404, SESSION_NOT_FOUND_CODE, "Session not found");
            } else {
                reply.status = 200;
                reply.setContent(std::move(answer), JSON_TYPE);
            }
            exchange->reply(std::move(reply));
            owner->finish();
            return;
        }
    });
}

void StreamableHttpTransport::handleGet(const http::HttpRequest& request, http::HttpResponse& response) {
    if (!admit(request, response)) return;
    std::shared_ptr<HttpSession> session = findSession(request, response);
    if (!session) return;
    auto guard = std::make_shared<ActiveRequest>(session, session->active, session->lastActivity, clock_);
    auto channel = std::make_shared<Channel>();
    std::shared_ptr<Channel> previous;
    {
        std::lock_guard lock(session->streamsMutex);
        // A client that opens a new stream has given up on the old one, even if its connection
        // has not been seen to drop yet.
        previous = std::exchange(session->getStream, channel);
    }
    if (previous) previous->close();
    if (session->ended.load()) channel->close();
    // An open stream alone does not keep a session: a live client answers its pings with POSTs,
    // and those do. An evicted session's stream ends with it.
    guard.reset();
    std::shared_ptr<http::HttpExchange> exchange = response.defer();
    bool priming = requestRevision(request, Json()) >= PRIMING_REVISION;
    streamChannel(channel, exchange, nullptr, priming, settings_.retryMillis, clock_);
    std::weak_ptr<HttpSession> weakSession = session;
    std::weak_ptr<Channel> weakChannel = channel;
    exchange->onClosed([weakSession, weakChannel, &clock = clock_] {
        auto owner = weakSession.lock();
        auto stream = weakChannel.lock();
        if (!owner || !stream) return;
        // The session may be idle from now on.
        owner->lastActivity.store(clock.monotonicMillis());
        std::lock_guard lock(owner->streamsMutex);
        if (owner->getStream == stream) owner->getStream.reset();
    });
}

void StreamableHttpTransport::handleDelete(const http::HttpRequest& request, http::HttpResponse& response) {
    if (!admit(request, response)) return;
    std::shared_ptr<HttpSession> session = findSession(request, response);
    if (!session) return;
    removeSession(session->id);
    response.status = 200;
}

}  // namespace mcp::framework
