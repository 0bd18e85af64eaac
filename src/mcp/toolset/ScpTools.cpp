#include "mcp/toolset/McpToolHandlers.h"

namespace mcp::toolset {

void addScpToolHandlers(ToolHandlers&) {}

}  // namespace mcp::toolset
