#include "mcp/framework/StreamableHttpTransport.h"

#include <httplib.h>
#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <exception>
#include <optional>
#include <utility>

#include "common/logger/Log.h"
#include "mcp/framework/McpSession.h"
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
// How long a waiting worker sleeps before looking again whether its session or stream ended.
constexpr std::int64_t WAIT_SLICE_MILLIS = 250;
// The timer never sleeps longer than this, so eviction stays close to its time.
constexpr std::int64_t MAX_TICK_MILLIS = 1000;

// The messages bound for one HTTP response: the answer of a POST with the notifications before
// it, or everything a GET stream carries.
class Channel {
public:
    enum class Next { MESSAGE, TIMEOUT, CLOSED };

    void push(std::string text, bool isAnswer) {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        queue_.emplace_back(std::move(text), isAnswer);
        arrived_.notify_all();
    }
    void close() {
        std::lock_guard lock(mutex_);
        closed_ = true;
        arrived_.notify_all();
    }
    bool isClosed() const {
        std::lock_guard lock(mutex_);
        return closed_;
    }
    // Takes the next message, waiting at most `millis`. Messages queued before a close still come.
    Next next(std::string& text, bool& isAnswer, std::int64_t millis) {
        std::unique_lock lock(mutex_);
        arrived_.wait_for(lock, std::chrono::milliseconds(millis), [&] { return !queue_.empty() || closed_; });
        if (queue_.empty()) return closed_ ? Next::CLOSED : Next::TIMEOUT;
        text = std::move(queue_.front().first);
        isAnswer = queue_.front().second;
        queue_.pop_front();
        return Next::MESSAGE;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable arrived_;
    std::deque<std::pair<std::string, bool>> queue_;
    bool closed_ = false;
};

Json errorBody(int code, std::string_view message) {
    return JsonRpc::error(nullptr, code, message);
}

void refuse(httplib::Response& response, int status, int code, std::string_view message) {
    response.status = status;
    response.set_content(errorBody(code, message).dump(), JSON_TYPE);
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

bool acceptsEventStream(const httplib::Request& request) {
    return lowerCase(request.get_header_value("Accept")).find(SSE_TYPE) != std::string::npos;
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
    // Open POST responses, ended with the session so their workers stop waiting.
    std::vector<std::weak_ptr<Channel>> postChannels;

    std::shared_ptr<Channel> currentGetStream() {
        std::lock_guard lock(streamsMutex);
        return getStream;
    }
    void track(const std::shared_ptr<Channel>& channel) {
        std::lock_guard lock(streamsMutex);
        std::erase_if(postChannels, [](const std::weak_ptr<Channel>& c) { return c.expired(); });
        postChannels.push_back(channel);
    }
    // Ends every stream and the MCP session; running tool calls are interrupted.
    void end() {
        if (ended.exchange(true)) return;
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
        mcp->close();
    }
};

namespace {

// Counts a request as served while it lives; it lives as long as its response's streaming does.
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

// Streams a channel as SSE until its answer (or its end), with a comment after each quiet spell.
void streamChannel(httplib::Response& response, std::shared_ptr<Channel> channel, std::shared_ptr<ActiveRequest> guard,
                   std::int64_t keepAliveMillis, const platform::Clock& clock) {
    auto lastWrite = std::make_shared<std::int64_t>(clock.monotonicMillis());
    response.set_header("Cache-Control", "no-cache");
    response.set_chunked_content_provider(
        SSE_TYPE, [channel, guard, keepAliveMillis, &clock, lastWrite](std::size_t, httplib::DataSink& sink) {
            std::string text;
            bool isAnswer = false;
            switch (channel->next(text, isAnswer, std::min(WAIT_SLICE_MILLIS, keepAliveMillis))) {
                case Channel::Next::MESSAGE: {
                    std::string event = sseEvent(text);
                    if (!sink.write(event.data(), event.size())) return false;
                    *lastWrite = clock.monotonicMillis();
                    if (isAnswer) sink.done();
                    return true;
                }
                case Channel::Next::CLOSED:
                    sink.done();
                    return true;
                case Channel::Next::TIMEOUT:
                    break;
            }
            if (clock.monotonicMillis() - *lastWrite >= keepAliveMillis) {
                static constexpr std::string_view COMMENT = ": keep-alive\n\n";
                if (!sink.write(COMMENT.data(), COMMENT.size())) return false;
                *lastWrite = clock.monotonicMillis();
            }
            return sink.is_writable();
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

void StreamableHttpTransport::mount(httplib::Server& http) {
    std::string pattern;
    for (char c : settings_.endpoint) {
        if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) pattern.push_back('\\');
        pattern.push_back(c);
    }
    pattern += "(/.*)?";
    http.set_payload_max_length(settings_.maxRequestBytes);
    http.Post(pattern, [this](const httplib::Request& rq, httplib::Response& rs) { handlePost(rq, rs); });
    http.Get(pattern, [this](const httplib::Request& rq, httplib::Response& rs) { handleGet(rq, rs); });
    http.Delete(pattern, [this](const httplib::Request& rq, httplib::Response& rs) { handleDelete(rq, rs); });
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
    std::vector<std::shared_ptr<HttpSession>> live;
    std::vector<std::shared_ptr<HttpSession>> idle;
    {
        std::lock_guard lock(mutex_);
        for (auto it = sessions_.begin(); it != sessions_.end();) {
            HttpSession& session = *it->second;
            if (session.active.load() == 0 && now - session.lastActivity.load() >= settings_.sessionIdleTimeoutMillis) {
                idle.push_back(std::move(it->second));
                it = sessions_.erase(it);
            } else {
                live.push_back(it->second);
                ++it;
            }
        }
    }
    for (auto& session : idle) {
        Log::debug("Evicting MCP session {} after {} ms without requests", session->id,
                   now - session->lastActivity.load());
        session->end();
    }
    for (auto& session : live) {
        session->mcp->expireRequests();
        if (!session->currentGetStream() || now - session->lastPing.load() < settings_.keepAliveMillis) continue;
        session->lastPing.store(now);
        std::string id = session->id;
        session->mcp->sendRequest("ping", Json::object(), settings_.requestTimeoutMillis, [id](const Json& response) {
            if (response.is_null()) Log::debug("MCP session {} did not answer a keep-alive ping in time", id);
        });
    }
}

bool StreamableHttpTransport::admit(const httplib::Request& request, httplib::Response& response) const {
    if (request.has_header("Origin")) {
        std::string origin = request.get_header_value("Origin");
        bool allowed =
            isLoopbackOrigin(origin) ||
            std::any_of(settings_.allowedOrigins.begin(), settings_.allowedOrigins.end(),
                        [&](const std::string& own) { return normalizeOrigin(own) == normalizeOrigin(origin); });
        if (!allowed) {
            refuse(response, 403, BAD_REQUEST_CODE, "Forbidden: Origin not allowed");
            return false;
        }
    }
    if (request.has_header(VERSION_HEADER)) {
        std::string version = request.get_header_value(VERSION_HEADER);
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
    const httplib::Request& request, httplib::Response& response) {
    if (!request.has_header(SESSION_HEADER)) {
        refuse(response, 400, BAD_REQUEST_CODE, "Bad Request: Mcp-Session-Id header is required");
        return nullptr;
    }
    std::string id = request.get_header_value(SESSION_HEADER);
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) {
        refuse(response, 404, SESSION_NOT_FOUND_CODE, "Session not found");
        return nullptr;
    }
    return it->second;
}

std::shared_ptr<StreamableHttpTransport::HttpSession> StreamableHttpTransport::createSession() {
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

void StreamableHttpTransport::handlePost(const httplib::Request& request, httplib::Response& response) {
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
    if (isInitialize && !request.has_header(SESSION_HEADER)) {
        session = createSession();
    } else {
        session = findSession(request, response);
        if (!session) return;
        isInitialize = false;
    }
    auto guard = std::make_shared<ActiveRequest>(session, session->active, session->lastActivity, clock_);

    auto channel = std::make_shared<Channel>();
    session->track(channel);
    if (session->ended.load()) channel->close();
    bool streamed = hasRequest(message, "tools/call") && acceptsEventStream(request);
    std::weak_ptr<HttpSession> weak = session;
    McpSession::ReplyWriter replies = [channel, weak, streamed](const std::string& text, bool isAnswer) {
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
        response.status = 200;
        streamChannel(response, channel, guard, settings_.keepAliveMillis, clock_);
        return;
    }
    // The answer may still be on its way from a tool call: wait, but not past the session's end.
    std::string text;
    bool isAnswer = false;
    while (true) {
        Channel::Next next = channel->next(text, isAnswer, WAIT_SLICE_MILLIS);
        if (next == Channel::Next::MESSAGE && isAnswer) break;
        if (next == Channel::Next::CLOSED) {
            refuse(response, 404, SESSION_NOT_FOUND_CODE, "Session not found");
            return;
        }
    }
    if (isInitialize) {
        if (isErrorAnswer(text)) {
            // A refused initialize leaves no session behind.
            removeSession(session->id);
        } else {
            response.set_header(SESSION_HEADER, session->id);
        }
    }
    response.status = 200;
    response.set_content(text, JSON_TYPE);
}

void StreamableHttpTransport::handleGet(const httplib::Request& request, httplib::Response& response) {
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
    response.status = 200;
    streamChannel(response, channel, nullptr, settings_.keepAliveMillis, clock_);
}

void StreamableHttpTransport::handleDelete(const httplib::Request& request, httplib::Response& response) {
    if (!admit(request, response)) return;
    std::shared_ptr<HttpSession> session = findSession(request, response);
    if (!session) return;
    removeSession(session->id);
    response.status = 200;
}

}  // namespace mcp::framework
