#include "mcp/toolset/McpToolHandlers.h"

namespace mcp::toolset {

void addSocketToolHandlers(ToolHandlers&) {}

}  // namespace mcp::toolset
