#include "mcp/toolset/McpToolHandlers.h"

namespace mcp::toolset {

void addSftpToolHandlers(ToolHandlers&) {}

}  // namespace mcp::toolset
