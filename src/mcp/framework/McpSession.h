#pragma once
// One MCP session: the lifecycle (initialize, initialized, ping), the tool and resource methods,
// and the JSON-RPC framing around them. A transport feeds it inbound message texts and gives it
// a writer for outbound ones.
//
// Threads: handleMessage is called by one reading thread at a time and answers every method but
// tools/call on that thread. Tool calls run on the session's own pool ("mcp-tool-N"), so a slow
// call never holds up a ping or another call. Every outbound message goes through one writer
// lock, so messages leave whole and one at a time.
#include <atomic>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "mcp/framework/JsonRpc.h"
#include "mcp/framework/McpServer.h"
#include "platform/Executor.h"

namespace mcp::framework {

class McpSession;

// What a tool call may know of its request besides its arguments. Valid for the handler's call.
class RequestContext {
public:
    RequestContext(McpSession& session, std::optional<Json> progressToken, std::shared_ptr<std::atomic<bool>> cancelled)
        : session_(session), progressToken_(std::move(progressToken)), cancelled_(std::move(cancelled)) {}

    const std::optional<Json>& progressToken() const noexcept { return progressToken_; }
    // True once the client has cancelled this request; its answer is then dropped.
    bool isCancelled() const noexcept { return cancelled_->load(); }
    // Sends notifications/progress when the client asked for progress; otherwise does nothing.
    void sendProgress(double progress, std::optional<double> total = std::nullopt, const std::string& message = {});

private:
    McpSession& session_;
    std::optional<Json> progressToken_;
    std::shared_ptr<std::atomic<bool>> cancelled_;
};

class McpSession {
public:
    // Writes one message text (no line end); false when the peer can no longer be written to.
    using MessageWriter = std::function<bool(const std::string&)>;

    // Deepest nesting of arrays and objects accepted in a message; deeper ones are refused before
    // parsing, so nothing downstream recurses without bound.
    static constexpr std::size_t MAX_NESTING = 512;

    // `server` must outlive the session.
    McpSession(const McpServer& server, MessageWriter writer);
    ~McpSession();
    McpSession(const McpSession&) = delete;
    McpSession& operator=(const McpSession&) = delete;

    // Handles one inbound message text: a request, a notification, a response or (in the revision
    // that has them) a batch. Never throws for anything the peer sent; the peer gets the error.
    void handleMessage(std::string_view text);
    // Sends a JSON-RPC error that no parsed request carries the id of (null id).
    void sendError(int code, std::string_view message);
    void sendNotification(std::string_view method, Json params);
    // Stops the tool pool: running calls are interrupted and waited for at most `waitMillis`.
    void close(std::int64_t waitMillis = 1000);
    // True once a write has failed: the peer is gone and the transport should end.
    bool isPeerGone() const noexcept { return peerGone_.load(); }
    // The negotiated revision, empty before initialize.
    std::string protocolVersion() const;
    bool isInitialized() const;

private:
    using Respond = std::function<void(Json)>;

    // True when the message is (or will be) answered through `respond`.
    bool handleOne(const Json& message, const Respond& respond);
    void handleBatch(const Json& batch);
    void handleRequest(const Json& id, const std::string& method, const Json& params, const Respond& respond);
    void handleNotification(const std::string& method, const Json& params);
    Json initialize(const Json& params);
    Json readResource(const Json& params);
    void callTool(const Json& id, const Json& params, const Respond& respond);
    void send(const Json& message);

    const McpServer& server_;
    MessageWriter writer_;
    std::mutex writerMutex_;
    std::atomic<bool> peerGone_{false};

    mutable std::mutex stateMutex_;
    std::string protocolVersion_;
    bool initialized_ = false;
    // Tool calls still running, by the text of their id, with their cancellation flags.
    std::map<std::string, std::shared_ptr<std::atomic<bool>>> inFlight_;
    // Last, so it is destroyed first: its destructor joins calls that still use the members above.
    std::unique_ptr<platform::ExecutorService> toolPool_;
};

}  // namespace mcp::framework
