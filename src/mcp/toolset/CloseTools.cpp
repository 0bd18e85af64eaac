// The close tools: each hands its id to the registry's close of its kind, which closes the
// object's dependants first, and answers whether that closed anything.
#include <string_view>

#include "mcp/toolset/McpToolHandlers.h"
#include "mcp/toolset/McpToolsetHelpers.h"

namespace mcp::toolset {
namespace {

using Close = bool (support::HandleRegistry::*)(const std::string&);

struct CloseTool {
    std::string_view tool;
    std::string_view argument;
    std::string_view kind;
    Close close;
};

constexpr CloseTool CLOSE_TOOLS[] = {
    {"ssh_close", "sshHandle", "ssh", &support::HandleRegistry::closeSsh},
    {"shell_close", "shellHandle", "shell", &support::HandleRegistry::closeShell},
    {"expect_close", "expectShellHandle", "expectshell", &support::HandleRegistry::closeExpectShell},
    {"sftp_close", "sftpHandle", "sftp", &support::HandleRegistry::closeSftp},
    {"sftp_file_close", "sftpFileHandle", "sftpfile", &support::HandleRegistry::closeSftpFile},
    {"tunnel_close", "tunnelHandle", "tunnel", &support::HandleRegistry::closeTunnel},
    {"socket_close", "socketHandle", "socket", &support::HandleRegistry::closeSocket},
    {"socket_listen_close", "socketListenerHandle", "socketlistener", &support::HandleRegistry::closeSocketListener},
};

}  // namespace

CallToolResult closeResult(std::string_view kind, bool closed) {
    if (!closed) return McpToolsetHelpers::error(std::string(kind) + " handle not found or close failed");
    Json map = Json::object();
    map["type"] = kind;
    map["closed"] = true;
    return McpToolsetHelpers::ok(map);
}

void addCloseToolHandlers(ToolHandlers& handlers) {
    for (const CloseTool& tool : CLOSE_TOOLS) {
        handlers.emplace(std::string(tool.tool), [tool](const Json& arguments, support::HandleRegistry& registry) {
            // The id goes to the registry exactly as sent: its prefix is the registry's business.
            std::string id = *McpToolsetHelpers::stringArg(arguments, std::string(tool.argument), true);
            return closeResult(tool.kind, (registry.*tool.close)(id));
        });
    }
}

}  // namespace mcp::toolset
