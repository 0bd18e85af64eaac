#pragma once
// The built-in tools' declarations, gathered by area. Each area's file declares its tools in the
// order agents see them, each beside or below its handler; McpToolset::declarations() adds the
// areas in this file's order, which is the order of the tool list.
#include <string>
#include <string_view>

#include "mcp/support/HandleRegistry.h"
#include "mcp/toolset/McpToolDeclaration.h"

namespace mcp::toolset {

// fernwick_register, fernwick_status, fernwick_register_poll, fernwick_revoke_device
void addFernwickTools(ToolDeclarations& tools);
// ssh_connect, ssh_status, ssh_exec (from addExecTools) and ssh_close
void addSshTools(ToolDeclarations& tools);
// ssh_exec
void addExecTools(ToolDeclarations& tools);
// socket_open, socket_status, socket_set_options, socket_write, socket_read, socket_close,
// socket_listen_open, socket_listen_accept, socket_listen_close
void addSocketTools(ToolDeclarations& tools);
// shell_open, shell_write, shell_read, shell_close
void addShellTools(ToolDeclarations& tools);
// expect_open, expect_close and the other expect_* tools
void addExpectTools(ToolDeclarations& tools);
// sftp_open, sftp_close, sftp_pwd, sftp_cd, sftp_ls, sftp_stat, sftp_mkdir, sftp_rmdir, sftp_rm,
// sftp_rename, sftp_symlink, sftp_chmod, sftp_chown
void addSftpTools(ToolDeclarations& tools);
// sftp_file_open, sftp_file_read, sftp_file_write, sftp_file_close
void addSftpFileTools(ToolDeclarations& tools);
// tunnel_open_local, tunnel_open_remote, tunnel_close
void addTunnelTools(ToolDeclarations& tools);
// scp_copy_to, scp_copy_from
void addScpTools(ToolDeclarations& tools);

// The handler of a close tool: hands the id in `argument` to the registry's `close` of its kind
// and answers closeResult(kind, ...).
using RegistryClose = bool (support::HandleRegistry::*)(const std::string&);
ToolHandler closeHandler(std::string_view argument, std::string_view kind, RegistryClose close);
// The same for a close whose cause is kept, so that calls still running on the handle or on what
// closes with it say what cut them off.
using RegistryCloseBecause = bool (support::HandleRegistry::*)(const std::string&,
                                                               const support::HandleRegistry::CloseCause&);
ToolHandler closeHandler(std::string_view argument, std::string_view kind, RegistryCloseBecause close,
                         support::HandleRegistry::CloseCause cause);
// A close tool's answer: {"type": kind, "closed": true}, or the error "<kind> handle not found or close failed".
CallToolResult closeResult(std::string_view kind, bool closed);

}  // namespace mcp::toolset
