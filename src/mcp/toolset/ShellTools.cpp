#include "mcp/toolset/McpToolHandlers.h"

namespace mcp::toolset {

void addShellToolHandlers(ToolHandlers&) {}

}  // namespace mcp::toolset
