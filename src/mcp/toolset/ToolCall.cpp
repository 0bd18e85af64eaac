#include "mcp/toolset/ToolCall.h"

#include <utility>

#include "mcp/framework/McpSession.h"

namespace mcp::toolset {

bool ToolCall::cancelled() noexcept {
    const framework::RequestContext* request = framework::RequestContext::current();
    return request && request->isCancelled();
}

std::shared_ptr<framework::Cancellation> ToolCall::cancellation() noexcept {
    const framework::RequestContext* request = framework::RequestContext::current();
    return request ? request->cancellation() : nullptr;
}

framework::Cancellation::Registration ToolCall::onCancelled(std::function<void()> callback) {
    std::shared_ptr<framework::Cancellation> cancellation = ToolCall::cancellation();
    if (!cancellation) return {};
    return cancellation->onCancel(std::move(callback));
}

}  // namespace mcp::toolset
