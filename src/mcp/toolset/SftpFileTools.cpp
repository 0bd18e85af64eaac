#include "mcp/toolset/McpToolHandlers.h"

namespace mcp::toolset {

void addSftpFileToolHandlers(ToolHandlers&) {}

}  // namespace mcp::toolset
