/*
 * Turns inbound JSON-RPC messages into calls on the server's tools and resources and sends back
 * the answers. A text is parsed, split if it is a batch, checked by handleOne and passed on as a
 * response, a notification or a request. Answers travel through a Respond callback, so single
 * messages and batch members share one path. A tools/call runs as a job on the tool pool, other
 * methods on the caller's thread. stateMutex_ guards the revision, the initialized flag and both
 * id maps, and is released before a handler runs or a message is written; writerMutex_ covers the
 * writes.
 */
#include "mcp/framework/McpSession.h"

#include <exception>
#include <utility>
#include <vector>

#include "common/logger/Log.h"
#include "platform/Errors.h"

namespace mcp::framework {
namespace {

using common::logger::Log;

// The revision that added JSON-RPC batches; later revisions removed them again.
constexpr std::string_view BATCH_REVISION = "2025-03-26";

// Yields a shared null for an absent key or a non-object, so lookups can be chained without
// checks. The result refers into `object`, which must outlive it.
const Json& member(const Json& object, const char* name) {
    static const Json null;
    if (!object.is_object()) return null;
    auto it = object.find(name);
    return it == object.end() ? null : *it;
}

// A handler's exception becomes a normal result with isError set, not a JSON-RPC error, so the
// call itself still counts as answered.
CallToolResult toolFailure(const std::string& message) {
    CallToolResult result;
    result.content.push_back(Json{{"type", "text"}, {"text", message}});
    result.isError = true;
    return result;
}

// One slot per thread, so tool calls running side by side on the pool each see their own context.
thread_local RequestContext* currentRequest = nullptr;

}  // namespace

RequestContext* RequestContext::current() noexcept {
    return currentRequest;
}

// Keeps the context that was current before, so scopes can nest. Each must end on the thread that
// began it, innermost first, or the wrong context is restored.
RequestContext::MadeCurrent::MadeCurrent(RequestContext& context)
    : previous_(std::exchange(currentRequest, &context)) {}

RequestContext::MadeCurrent::~MadeCurrent() {
    currentRequest = previous_;
}

// Goes through the request's own notifier, so progress takes the same reply writer as the answer.
// An unknown total and an empty message are left out rather than sent as null or "".
void RequestContext::sendProgress(double progress, std::optional<double> total, const std::string& message) {
    if (!progressToken_) return;
    Json params = Json::object();
    params["progressToken"] = *progressToken_;
    params["progress"] = progress;
    if (total) params["total"] = *total;
    if (!message.empty()) params["message"] = message;
    notifier_(JsonRpc::notification("notifications/progress", std::move(params)));
}

McpSession::McpSession(const McpServer& server, MessageWriter writer, const platform::Clock& clock)
    : server_(server),
      writer_(std::move(writer)),
      defaultReplies_([this](const std::string& text, bool) { return writer_(text); }),
      clock_(clock),
      toolPool_(platform::newBoundedCachedThreadPool("mcp-tool", MAX_CONCURRENT_TOOL_CALLS)) {}

McpSession::~McpSession() {
    close();
}

// Tool calls are stopped before the pending requests are given up, and those handlers then get
// null. The destructor calls this again after an explicit close; by then the earlier requests have
// left pending_, so no handler runs twice.
void McpSession::close(std::int64_t waitMillis) {
    toolPool_->shutdownNow();
    if (!toolPool_->awaitTermination(waitMillis))
        Log::warn("MCP tool calls still running {} ms after the session closed", waitMillis);
    std::map<std::string, PendingRequest> abandoned;
    {
        // The swap empties pending_ under the lock, and the handlers run without it: the mutex is
        // not recursive, so a handler that called back into the session would otherwise deadlock.
        std::lock_guard lock(stateMutex_);
        abandoned.swap(pending_);
    }
    for (auto& [id, request] : abandoned)
        request.onResponse(Json());
}

std::string McpSession::protocolVersion() const {
    std::lock_guard lock(stateMutex_);
    return protocolVersion_;
}

bool McpSession::isInitialized() const {
    std::lock_guard lock(stateMutex_);
    return initialized_;
}

// Counts calls that still wait for a pool thread too, because callTool registers a call before
// submitting it: with 70 calls open and 64 running, this gives 70.
std::size_t McpSession::runningToolCalls() const {
    std::lock_guard lock(stateMutex_);
    return inFlight_.size();
}

void McpSession::send(const Json& message) {
    send(message, defaultReplies_, false);
}

void McpSession::send(const Json& message, const ReplyWriter& replies, bool isAnswer) {
    // Strings from tools may hold malformed UTF-8; the peer gets U+FFFD rather than no answer.
    std::string text = message.dump(-1, ' ', false, Json::error_handler_t::replace);
    // The write happens under the lock on purpose: it is what keeps messages whole and ordered.
    std::lock_guard lock(writerMutex_);
    // Tested under the lock, so a thread that waited here while another's write failed does not
    // write after it. The flag is never reset: one failed write silences the whole session,
    // whichever reply writer it used.
    if (peerGone_.load()) return;
    if (!replies(text, isAnswer)) {
        peerGone_.store(true);
        Log::debug("MCP peer no longer takes messages; {} bytes dropped", text.size());
    }
}

void McpSession::sendError(int code, std::string_view message) {
    send(JsonRpc::error(nullptr, code, message));
}

void McpSession::sendNotification(std::string_view method, Json params) {
    send(JsonRpc::notification(method, std::move(params)));
}

// The text did not parse, so there is no id to answer to and the error goes out with a null one.
void McpSession::handleMessage(std::string_view text) {
    Json message;
    try {
        message = JsonRpc::parse(text);
    } catch (const JsonRpcException& e) {
        sendError(e.code(), e.what());
        return;
    }
    handleMessage(message, defaultReplies_);
}

bool McpSession::handleMessage(const Json& message, const ReplyWriter& replies) {
    if (message.is_array()) return handleBatch(message, replies);
    // Tool calls answer after this returns, so the writer is held by value.
    return handleOne(
        message, [this, replies](Json reply) { send(reply, replies, true); }, replies);
}

bool McpSession::handleBatch(const Json& batch, const ReplyWriter& replies) {
    // Before initialize the stored revision is empty, so a batch is refused then as well.
    if (protocolVersion() != BATCH_REVISION) {
        send(JsonRpc::error(nullptr, JsonRpc::INVALID_REQUEST,
                            "Invalid Request: batches are not supported in this protocol version"),
             replies, true);
        return true;
    }
    if (batch.empty()) {
        send(JsonRpc::error(nullptr, JsonRpc::INVALID_REQUEST, "Invalid Request: empty batch"), replies, true);
        return true;
    }
    // The answers of one batch go out together as one array once every request has one. The
    // count starts at one for the loop itself, so answers given while it runs cannot finish early.
    struct Collector {
        std::mutex mutex;
        Json replies = Json::array();
        std::size_t pending = 1;
    };
    auto collector = std::make_shared<Collector>();
    // Hands in one member's answer, or nothing for a member that gets none, and the call that
    // brings the count to zero sends the array. For a ping and a notification the count goes 1, 2,
    // 1 (ping answered), 2, 1 (notification), then 0 after the loop, and an array of one answer is
    // sent. The lock is released before sending, so a slow write does not hold up other members.
    auto finish = [this, collector, replies](std::optional<Json> reply) {
        Json all;
        {
            std::lock_guard lock(collector->mutex);
            if (reply) collector->replies.push_back(std::move(*reply));
            if (--collector->pending > 0) return;
            all = std::move(collector->replies);
        }
        // A batch of nothing but notifications and responses collects no answers, and an empty
        // array must not be sent.
        if (!all.empty()) send(all, replies, true);
    };
    bool answered = false;
    for (const Json& element : batch) {
        {
            std::lock_guard lock(collector->mutex);
            // Counted before the member is handled, since a tool call may finish on its pool
            // thread before handleOne returns.
            ++collector->pending;
        }
        if (handleOne(
                element, [finish](Json reply) { finish(std::move(reply)); }, replies))
            answered = true;
        else
            finish(std::nullopt);
    }
    finish(std::nullopt);
    return answered;
}

bool McpSession::handleOne(const Json& message, const Respond& respond, const ReplyWriter& replies) {
    if (!message.is_object()) {
        respond(JsonRpc::error(nullptr, JsonRpc::INVALID_REQUEST, "Invalid Request: a message must be a JSON object"));
        return true;
    }
    const Json& id = member(message, "id");
    const Json& method = member(message, "method");
    // An unusable id is answered as null. The conditional makes a new value, which this reference
    // keeps alive to the end of the function.
    const Json& replyId = JsonRpc::isValidId(id) ? id : Json();
    if (member(message, "jsonrpc") != JsonRpc::VERSION) {
        respond(JsonRpc::error(replyId, JsonRpc::INVALID_REQUEST, "Invalid Request: jsonrpc must be \"2.0\""));
        return true;
    }
    // Must come before the method check, as a response has no method and would be refused there.
    // It is never answered, so that two peers cannot bounce errors back and forth.
    if (method.is_null() && !id.is_null() && (message.contains("result") || message.contains("error"))) {
        handleResponse(message);
        return false;
    }
    if (!method.is_string()) {
        respond(JsonRpc::error(replyId, JsonRpc::INVALID_REQUEST, "Invalid Request: method must be a string"));
        return true;
    }
    // Asks whether the key is present, not whether it has a value: `"id": null` makes the message
    // a request whose id is then checked, while a missing id makes it a notification.
    bool isRequest = message.contains("id");
    if (isRequest && !JsonRpc::isValidId(id)) {
        respond(
            JsonRpc::error(nullptr, JsonRpc::INVALID_REQUEST, "Invalid Request: id must be a string or an integer"));
        return true;
    }
    const Json& params = member(message, "params");
    if (!params.is_null() && !params.is_object()) {
        // A notification gets no answer even when its params are malformed, so it is dropped.
        if (!isRequest) return false;
        respond(JsonRpc::error(id, JsonRpc::INVALID_PARAMS, "Invalid params: params must be an object"));
        return true;
    }
    if (!isRequest) {
        handleNotification(method.get<std::string>(), params);
        return false;
    }
    handleRequest(id, method.get<std::string>(), params, respond, replies);
    return true;
}

void McpSession::handleResponse(const Json& message) {
    std::optional<PendingRequest> request;
    {
        std::lock_guard lock(stateMutex_);
        // Keys are the JSON text of the id, so the number 7 (`7`) and the string "7" (`"7"`) stay
        // distinct. handleOne has made sure that the id is there; indexing a const object by a
        // missing key is undefined.
        auto it = pending_.find(message["id"].dump());
        if (it != pending_.end()) {
            // Taking the entry out under the lock is what makes its handler run once:
            // expireRequests and close can no longer find it, and a repeated response is merely
            // logged.
            request = std::move(it->second);
            pending_.erase(it);
        }
    }
    if (request)
        request->onResponse(message);
    else
        Log::debug("Ignoring an MCP response to an unknown request");
}

void McpSession::sendRequest(std::string_view method, Json params, std::int64_t timeoutMillis,
                             ResponseHandler onResponse) {
    Json id;
    {
        std::lock_guard lock(stateMutex_);
        id = nextRequestId_++;
        // Registered before the message is sent, or a quick response could arrive on another
        // thread and find no entry. Sent at 5000 ms with a timeout of 30000, the request expires
        // once the clock reads 35000.
        pending_.emplace(id.dump(), PendingRequest{clock_.monotonicMillis() + timeoutMillis, std::move(onResponse)});
    }
    // A request is a notification with an id added.
    Json message = JsonRpc::notification(method, std::move(params));
    message["id"] = id;
    send(message);
}

void McpSession::expireRequests() {
    std::vector<ResponseHandler> expired;
    {
        std::lock_guard lock(stateMutex_);
        std::int64_t now = clock_.monotonicMillis();
        for (auto it = pending_.begin(); it != pending_.end();) {
            if (it->second.deadline <= now) {
                // Only collected here; the handlers run after the lock is released, so they may
                // use the session again.
                expired.push_back(std::move(it->second.onResponse));
                it = pending_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (const ResponseHandler& onResponse : expired)
        onResponse(Json());
}

void McpSession::handleNotification(const std::string& method, const Json& params) {
    if (method == "notifications/initialized") {
        std::lock_guard lock(stateMutex_);
        initialized_ = true;
    } else if (method == "notifications/cancelled") {
        const Json& requestId = member(params, "requestId");
        if (!JsonRpc::isValidId(requestId)) return;
        // The shared pointer keeps the cancellation alive if the call ends and leaves inFlight_
        // between the lookup and cancel().
        std::shared_ptr<Cancellation> cancellation;
        {
            std::lock_guard lock(stateMutex_);
            auto it = inFlight_.find(requestId.dump());
            if (it != inFlight_.end()) cancellation = it->second;
        }
        // Outside the state lock: the call's callbacks close channels and wake its waits.
        if (cancellation) cancellation->cancel();
    } else {
        // Notifications need no answer, and one we do not know is simply not for us.
        Log::debug("Ignoring MCP notification {}", method);
    }
}

void McpSession::handleRequest(const Json& id, const std::string& method, const Json& params, const Respond& respond,
                               const ReplyWriter& replies) {
    try {
        if (method == "tools/call") {
            // callTool answers from its job, but what it throws before the job is queued is caught
            // below and answered here, so a refused call gets its error too.
            callTool(id, params, respond, replies);
            return;
        }
        Json result;
        if (method == "initialize") {
            result = initialize(params);
        } else if (method == "ping") {
            result = Json::object();
        } else if (method == "tools/list") {
            Json tools = Json::array();
            for (const Tool& tool : server_.tools())
                tools.push_back(
                    Json{{"name", tool.name}, {"description", tool.description}, {"inputSchema", tool.inputSchema}});
            result = Json{{"tools", std::move(tools)}};
        } else if (method == "resources/list") {
            Json resources = Json::array();
            for (const Resource& resource : server_.resources()) {
                Json entry{{"uri", resource.uri}, {"name", resource.name}};
                if (!resource.description.empty()) entry["description"] = resource.description;
                if (!resource.mimeType.empty()) entry["mimeType"] = resource.mimeType;
                resources.push_back(std::move(entry));
            }
            result = Json{{"resources", std::move(resources)}};
        } else if (method == "resources/templates/list") {
            result = Json{{"resourceTemplates", Json::array()}};
        } else if (method == "resources/read") {
            result = readResource(params);
        } else {
            throw JsonRpcException(JsonRpc::METHOD_NOT_FOUND, "Method not found: " + method);
        }
        respond(JsonRpc::result(id, std::move(result)));
    } catch (const JsonRpcException& e) {
        respond(JsonRpc::error(id, e.code(), e.what()));
    } catch (const std::exception& e) {
        Log::warn("MCP request {} failed", method, e);
        respond(JsonRpc::error(id, JsonRpc::INTERNAL_ERROR, std::string("Internal error: ") + e.what()));
    }
}

// Stores the negotiated revision, which decides from then on whether batches are taken. It does
// not mark the session initialized; the client's later notification does. Only capabilities the
// server has something for are listed.
Json McpSession::initialize(const Json& params) {
    const Json& requested = member(params, "protocolVersion");
    if (!requested.is_string())
        throw JsonRpcException(JsonRpc::INVALID_PARAMS, "Invalid params: protocolVersion must be a string");
    std::string version = McpServer::negotiateProtocolVersion(requested.get<std::string>());
    {
        std::lock_guard lock(stateMutex_);
        protocolVersion_ = version;
    }
    Json capabilities = Json::object();
    if (!server_.tools().empty()) capabilities["tools"] = Json{{"listChanged", false}};
    if (!server_.resources().empty()) capabilities["resources"] = Json{{"subscribe", false}, {"listChanged", false}};
    Json result = Json::object();
    result["protocolVersion"] = version;
    result["capabilities"] = std::move(capabilities);
    result["serverInfo"] = Json{{"name", server_.serverInfo().name}, {"version", server_.serverInfo().version}};
    if (!server_.instructions().empty()) result["instructions"] = server_.instructions();
    return result;
}

Json McpSession::readResource(const Json& params) {
    const Json& uri = member(params, "uri");
    if (!uri.is_string()) throw JsonRpcException(JsonRpc::INVALID_PARAMS, "Invalid params: uri must be a string");
    const ResourceReader* reader = server_.findResource(uri.get<std::string>());
    if (!reader) throw JsonRpcException(JsonRpc::RESOURCE_NOT_FOUND, "Resource not found: " + uri.get<std::string>());
    Json contents = Json::array();
    // An exception from the reader passes up to handleRequest and becomes an internal error.
    for (const ResourceContents& item : (*reader)(uri.get<std::string>())) {
        Json entry{{"uri", item.uri}};
        if (!item.mimeType.empty()) entry["mimeType"] = item.mimeType;
        entry["text"] = item.text;
        contents.push_back(std::move(entry));
    }
    return Json{{"contents", std::move(contents)}};
}

// Checks all parameters before registering the call, so a refused one leaves nothing in inFlight_.
// The rest runs as a job that reports through `respond`.
void McpSession::callTool(const Json& id, const Json& params, const Respond& respond, const ReplyWriter& replies) {
    const Json& name = member(params, "name");
    if (!name.is_string()) throw JsonRpcException(JsonRpc::INVALID_PARAMS, "Invalid params: name must be a string");
    const ToolHandler* handler = server_.findTool(name.get<std::string>());
    if (!handler) throw JsonRpcException(JsonRpc::INVALID_PARAMS, "Unknown tool: " + name.get<std::string>());
    const Json& arguments = member(params, "arguments");
    if (!arguments.is_null() && !arguments.is_object())
        throw JsonRpcException(JsonRpc::INVALID_PARAMS, "Invalid params: arguments must be an object");

    CallToolRequest request;
    request.name = name.get<std::string>();
    if (!arguments.is_null()) request.arguments = arguments;
    const Json& meta = member(params, "_meta");
    if (meta.is_object()) request.meta = meta;
    std::optional<Json> progressToken;
    const Json& token = member(meta, "progressToken");
    if (token.is_string() || token.is_number_integer()) progressToken = token;

    std::string key = id.dump();
    auto cancelled = std::make_shared<Cancellation>();
    {
        std::lock_guard lock(stateMutex_);
        // Two running calls may not share an id, since a cancellation could not tell them apart.
        // The id is free again once the first call ends.
        if (!inFlight_.emplace(key, cancelled).second)
            throw JsonRpcException(JsonRpc::INVALID_REQUEST, "Invalid Request: id " + key + " is already in use");
    }
    // Holds copies, because the message that `id` and `params` refer to may be gone when the job
    // runs. The handler pointer belongs to the server, which outlives the session.
    auto job = [this, handler, request = std::move(request), progressToken, cancelled, id, key, respond, replies] {
        RequestContext context([this, &replies](Json notification) { send(notification, replies, false); },
                               progressToken, cancelled);
        CallToolResult result;
        try {
            RequestContext::MadeCurrent current(context);
            result = (*handler)(request, context);
        } catch (const std::exception& e) {
            result = toolFailure(e.what());
        }
        {
            std::lock_guard lock(stateMutex_);
            // Erased before the answer goes out, so a client that reuses the id as soon as it
            // reads the answer is not refused.
            inFlight_.erase(key);
        }
        // A cancelled request gets no answer (MCP cancellation rules).
        if (!cancelled->isCancelled()) respond(JsonRpc::result(id, result.toJson()));
    };
    try {
        toolPool_->submit(std::move(job));
    } catch (const platform::RejectedExecutionException&) {
        std::lock_guard lock(stateMutex_);
        // The job will not run, so its entry is removed here. `key` is still intact, as the job
        // took a copy of it.
        inFlight_.erase(key);
        throw JsonRpcException(JsonRpc::INTERNAL_ERROR, "Internal error: the session is closing");
    }
}

}  // namespace mcp::framework
