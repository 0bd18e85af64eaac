#include "mcp/toolset/McpToolHandlers.h"

namespace mcp::toolset {

void addTunnelToolHandlers(ToolHandlers&) {}

}  // namespace mcp::toolset
