#pragma once
// The MCP request a tool handler runs for, reached from anywhere on the handler's thread: its
// cancellation, which every wait of a long call watches so that a cancelled call stops.
//
// Threads: the functions read the calling thread's current request (none outside a tool call,
// where nothing is ever cancelled). Work handed to other threads takes cancellation() along.
#include <functional>
#include <memory>

#include "mcp/framework/Cancellation.h"

namespace mcp::toolset {

class ToolCall {
public:
    ToolCall() = delete;

    static bool cancelled() noexcept;
    // The running call's cancellation; null outside a tool call.
    static std::shared_ptr<framework::Cancellation> cancellation() noexcept;
    // Runs `callback` when the running call is cancelled (at once when it already is); an empty
    // registration outside a call. The callback must not throw.
    [[nodiscard]] static framework::Cancellation::Registration onCancelled(std::function<void()> callback);
};

}  // namespace mcp::toolset
