#include "mcp/toolset/McpToolHandlers.h"

namespace mcp::toolset {

void addSshToolHandlers(ToolHandlers&) {}

}  // namespace mcp::toolset
