#include "mcp/toolset/McpToolHandlers.h"

namespace mcp::toolset {

void addExpectToolHandlers(ToolHandlers&) {}

}  // namespace mcp::toolset
