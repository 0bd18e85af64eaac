#include "mcp/toolset/McpToolHandlers.h"

namespace mcp::toolset {

void addExecToolHandlers(ToolHandlers&) {}

}  // namespace mcp::toolset
