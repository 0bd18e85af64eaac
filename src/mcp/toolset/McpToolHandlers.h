#pragma once
// The built-in tools' handlers, gathered by area. Each area's file adds the handlers it has
// built to the table under their tool names; the registration binds the registry (and, for the
// tools that use it, the Fernwick service) into them and runs every call through the pipeline.
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "mcp/framework/McpServer.h"
#include "mcp/support/HandleRegistry.h"

namespace mcp::fernwick {
class FernwickService;
}

namespace mcp::toolset {

using framework::CallToolResult;
using framework::Json;

// A built-in tool's handler: the call's read-only arguments and the registry in, a result out.
using ToolHandler = std::function<CallToolResult(const Json& arguments, support::HandleRegistry& registry)>;
using ToolHandlers = std::map<std::string, ToolHandler, std::less<>>;
// A handler that also works through the process's one Fernwick service.
using FernwickToolHandler = std::function<CallToolResult(const Json& arguments, support::HandleRegistry& registry,
                                                         fernwick::FernwickService& fernwick)>;
using FernwickToolHandlers = std::map<std::string, FernwickToolHandler, std::less<>>;

// ssh_status, and ssh_connect among the handlers that take the Fernwick service
void addSshToolHandlers(ToolHandlers& handlers, FernwickToolHandlers& fernwickHandlers);
// fernwick_register, fernwick_register_poll, fernwick_status, fernwick_revoke_device
void addFernwickToolHandlers(FernwickToolHandlers& handlers);
// ssh_exec
void addExecToolHandlers(ToolHandlers& handlers);
// shell_open, shell_write, shell_read
void addShellToolHandlers(ToolHandlers& handlers);
// the expect_* tools but expect_close
void addExpectToolHandlers(ToolHandlers& handlers);
// sftp_open, sftp_pwd, sftp_cd, sftp_ls, sftp_stat, sftp_mkdir, sftp_rmdir, sftp_rm, sftp_rename,
// sftp_symlink, sftp_chmod, sftp_chown
void addSftpToolHandlers(ToolHandlers& handlers);
// sftp_file_open, sftp_file_read, sftp_file_write
void addSftpFileToolHandlers(ToolHandlers& handlers);
// scp_copy_to, scp_copy_from
void addScpToolHandlers(ToolHandlers& handlers);
// tunnel_open_local, tunnel_open_remote
void addTunnelToolHandlers(ToolHandlers& handlers);
// socket_open, socket_status, socket_set_options, socket_write, socket_read, socket_listen_open,
// socket_listen_accept
void addSocketToolHandlers(ToolHandlers& handlers);
// the eight *_close tools
void addCloseToolHandlers(ToolHandlers& handlers);
// A close tool's answer: {"type": kind, "closed": true}, or the error "<kind> handle not found or close failed".
CallToolResult closeResult(std::string_view kind, bool closed);

}  // namespace mcp::toolset
