#pragma once
// One MCP session: the lifecycle (initialize, initialized, ping), the tool and resource methods,
// and the JSON-RPC framing around them. A transport feeds it inbound messages and gives it a
// writer for outbound ones; a transport whose answers travel apart from other messages (HTTP,
// where each POST carries its own answer) gives a reply writer with each inbound message.
//
// Threads: handleMessage may be called from several threads at once and answers every method
// but tools/call on the calling thread. Tool calls run on the session's own pool ("mcp-tool-N"),
// so a slow call never holds up a ping or another call. Every outbound message goes through one
// writer lock, so messages leave whole and one at a time.
#include <atomic>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "mcp/framework/Cancellation.h"
#include "mcp/framework/JsonRpc.h"
#include "mcp/framework/McpServer.h"
#include "platform/Clock.h"
#include "platform/Executor.h"

namespace mcp::framework {

class McpSession;

// What a tool call may know of its request besides its arguments. Valid for the handler's call.
class RequestContext {
public:
    // Sends one notification that belongs to the request.
    using Notifier = std::function<void(Json)>;

    RequestContext(Notifier notifier, std::optional<Json> progressToken, std::shared_ptr<Cancellation> cancellation)
        : notifier_(std::move(notifier)),
          progressToken_(std::move(progressToken)),
          cancellation_(std::move(cancellation)) {}

    const std::optional<Json>& progressToken() const noexcept { return progressToken_; }
    // True once the client has cancelled this request; its answer is then dropped.
    bool isCancelled() const noexcept { return cancellation_->isCancelled(); }
    // The request's cancellation, for work that must stop at once when it comes, or that outlives
    // the handler's thread.
    const std::shared_ptr<Cancellation>& cancellation() const noexcept { return cancellation_; }
    // Sends notifications/progress when the client asked for progress; otherwise does nothing.
    void sendProgress(double progress, std::optional<double> total = std::nullopt, const std::string& message = {});

    // The context of the tool call that the calling thread runs, or null outside one. The session
    // sets it around the tool's handler, so whatever the handler calls reaches its request.
    static RequestContext* current() noexcept;

    // Makes a context the calling thread's current one for its lifetime, as the session does for a
    // handler's run; for whoever runs a handler outside a session (a test, an embedding).
    class MadeCurrent {
    public:
        explicit MadeCurrent(RequestContext& context);
        MadeCurrent(const MadeCurrent&) = delete;
        MadeCurrent& operator=(const MadeCurrent&) = delete;
        ~MadeCurrent();

    private:
        RequestContext* previous_;
    };

private:
    Notifier notifier_;
    std::optional<Json> progressToken_;
    std::shared_ptr<Cancellation> cancellation_;
};

class McpSession {
public:
    // Writes one message text (no line end); false when the peer can no longer be written to.
    using MessageWriter = std::function<bool(const std::string&)>;
    // Writes one message that belongs to an inbound message: `isAnswer` marks its one answer (a
    // response, or a batch's array of them); the others are notifications sent before it.
    using ReplyWriter = std::function<bool(const std::string& text, bool isAnswer)>;
    // Gets the peer's response to a request of ours, or null when none came in time.
    using ResponseHandler = std::function<void(const Json& response)>;

    static constexpr std::size_t MAX_NESTING = JsonRpc::MAX_NESTING;
    // Tool calls of one session that run at once; more wait their turn on the session's pool.
    static constexpr std::size_t MAX_CONCURRENT_TOOL_CALLS = 64;

    // `server` and `clock` must outlive the session; the clock times requests we send.
    McpSession(const McpServer& server, MessageWriter writer, const platform::Clock& clock = platform::systemClock());
    ~McpSession();
    McpSession(const McpSession&) = delete;
    McpSession& operator=(const McpSession&) = delete;

    // Handles one inbound message text: a request, a notification, a response or (in the revision
    // that has them) a batch. Never throws for anything the peer sent; the peer gets the error.
    void handleMessage(std::string_view text);
    // Handles one parsed message, sending its answer and the notifications of its requests through
    // `replies`. True when an answer will come (now or from a tool call); false for notifications
    // and responses, which get none.
    bool handleMessage(const Json& message, const ReplyWriter& replies);
    // Sends a request of ours to the peer through the session's writer. `onResponse` runs once:
    // with the response object, or with null when `timeoutMillis` pass first (see expireRequests)
    // or the session closes.
    void sendRequest(std::string_view method, Json params, std::int64_t timeoutMillis, ResponseHandler onResponse);
    // Gives up on requests of ours whose time is up; a transport calls it now and then.
    void expireRequests();
    // Sends a JSON-RPC error that no parsed request carries the id of (null id).
    void sendError(int code, std::string_view message);
    void sendNotification(std::string_view method, Json params);
    // Stops the tool pool: running calls are interrupted and waited for at most `waitMillis`.
    void close(std::int64_t waitMillis = 1000);
    // Tool calls still running (their answers not yet made), whether or not anyone waits for them.
    std::size_t runningToolCalls() const;
    // True once a write has failed: the peer is gone and the transport should end.
    bool isPeerGone() const noexcept { return peerGone_.load(); }
    // The negotiated revision, empty before initialize.
    std::string protocolVersion() const;
    bool isInitialized() const;

private:
    using Respond = std::function<void(Json)>;
    struct PendingRequest {
        std::int64_t deadline;
        ResponseHandler onResponse;
    };

    // True when the message is (or will be) answered through `respond`.
    bool handleOne(const Json& message, const Respond& respond, const ReplyWriter& replies);
    bool handleBatch(const Json& batch, const ReplyWriter& replies);
    void handleRequest(const Json& id, const std::string& method, const Json& params, const Respond& respond,
                       const ReplyWriter& replies);
    void handleNotification(const std::string& method, const Json& params);
    void handleResponse(const Json& message);
    Json initialize(const Json& params);
    Json readResource(const Json& params);
    void callTool(const Json& id, const Json& params, const Respond& respond, const ReplyWriter& replies);
    void send(const Json& message);
    void send(const Json& message, const ReplyWriter& replies, bool isAnswer);

    const McpServer& server_;
    MessageWriter writer_;
    ReplyWriter defaultReplies_;
    const platform::Clock& clock_;
    std::mutex writerMutex_;
    std::atomic<bool> peerGone_{false};

    mutable std::mutex stateMutex_;
    std::string protocolVersion_;
    bool initialized_ = false;
    // Tool calls still running, by the text of their id, with their cancellations.
    std::map<std::string, std::shared_ptr<Cancellation>> inFlight_;
    // Requests of ours awaiting the peer's response, by the text of their id.
    std::map<std::string, PendingRequest> pending_;
    std::int64_t nextRequestId_ = 1;
    // Last, so it is destroyed first: its destructor joins calls that still use the members above.
    std::unique_ptr<platform::ExecutorService> toolPool_;
};

}  // namespace mcp::framework
