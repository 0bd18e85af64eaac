#include "mcp/support/ToolGate.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <unordered_map>

namespace mcp::support {

#define TOLVANE_GATED_TOOL(constant, tool, destructive)             \
    constinit const StandardGatedTool StandardGatedTool::constant { \
#constant, tool, destructive                                \
    }

TOLVANE_GATED_TOOL(FERNWICK_REGISTER, "fernwick_register", false);
TOLVANE_GATED_TOOL(FERNWICK_STATUS, "fernwick_status", false);
TOLVANE_GATED_TOOL(FERNWICK_REGISTER_POLL, "fernwick_register_poll", false);
TOLVANE_GATED_TOOL(FERNWICK_REVOKE_DEVICE, "fernwick_revoke_device", false);
TOLVANE_GATED_TOOL(SSH_CONNECT, "ssh_connect", false);
TOLVANE_GATED_TOOL(SSH_STATUS, "ssh_status", false);
TOLVANE_GATED_TOOL(SSH_CLOSE, "ssh_close", false);
TOLVANE_GATED_TOOL(SOCKET_OPEN, "socket_open", false);
TOLVANE_GATED_TOOL(SOCKET_STATUS, "socket_status", false);
TOLVANE_GATED_TOOL(SOCKET_SET_OPTIONS, "socket_set_options", false);
TOLVANE_GATED_TOOL(SOCKET_WRITE, "socket_write", false);
TOLVANE_GATED_TOOL(SOCKET_READ, "socket_read", false);
TOLVANE_GATED_TOOL(SOCKET_CLOSE, "socket_close", false);
TOLVANE_GATED_TOOL(SOCKET_LISTEN_OPEN, "socket_listen_open", false);
TOLVANE_GATED_TOOL(SOCKET_LISTEN_ACCEPT, "socket_listen_accept", false);
TOLVANE_GATED_TOOL(SOCKET_LISTEN_CLOSE, "socket_listen_close", false);
TOLVANE_GATED_TOOL(SHELL_OPEN, "shell_open", false);
TOLVANE_GATED_TOOL(SHELL_WRITE, "shell_write", false);
TOLVANE_GATED_TOOL(SHELL_READ, "shell_read", false);
TOLVANE_GATED_TOOL(SHELL_CLOSE, "shell_close", false);
TOLVANE_GATED_TOOL(EXPECT_SHELL_OPEN, "expect_open", false);
TOLVANE_GATED_TOOL(EXPECT_SHELL_CLOSE, "expect_close", false);
TOLVANE_GATED_TOOL(EXPECT_SHELL_GET_CHARACTER_ENCODING, "expect_get_character_encoding", false);
TOLVANE_GATED_TOOL(EXPECT_SHELL_SET_CHARACTER_ENCODING, "expect_set_character_encoding", false);
TOLVANE_GATED_TOOL(EXPECT_SHELL_SET_SHELL_INIT_TIMEOUT, "expect_set_shell_init_timeout", false);
TOLVANE_GATED_TOOL(EXPECT_SHELL_IN_STARTUP, "expect_in_startup", false);
TOLVANE_GATED_TOOL(EXPECT_SHELL_SU, "expect_su", false);
TOLVANE_GATED_TOOL(EXPECT_SHELL_SUDO, "expect_sudo", false);
TOLVANE_GATED_TOOL(EXPECT_SHELL_IS_CLOSED, "expect_is_closed", false);
TOLVANE_GATED_TOOL(EXPECT_SHELL_EXIT, "expect_exit", false);
TOLVANE_GATED_TOOL(EXPECT_SHELL_GET_NEWLINE, "expect_get_newline", false);
TOLVANE_GATED_TOOL(EXPECT_SHELL_EXECUTE_WITH_OUTPUT, "expect_execute_with_output", false);
TOLVANE_GATED_TOOL(EXPECT_SHELL_EXECUTE_WITH_EXIT_CODE, "expect_execute_with_exit_code", false);
TOLVANE_GATED_TOOL(EXPECT_SHELL_EXECUTE, "expect_execute", false);
TOLVANE_GATED_TOOL(EXPECT_SHELL_EXECUTE_COMMAND, "expect_execute_command", false);
TOLVANE_GATED_TOOL(EXPECT_SHELL_GET_NUM_COMMANDS_EXECUTED, "expect_get_num_commands_executed", false);
TOLVANE_GATED_TOOL(EXPECT_SHELL_GET_OS_TYPE, "expect_get_os_type", false);
TOLVANE_GATED_TOOL(EXPECT_SHELL_GET_OS_DESCRIPTION, "expect_get_os_description", false);
TOLVANE_GATED_TOOL(SFTP_OPEN, "sftp_open", false);
TOLVANE_GATED_TOOL(SFTP_CLOSE, "sftp_close", false);
TOLVANE_GATED_TOOL(SFTP_PWD, "sftp_pwd", false);
TOLVANE_GATED_TOOL(SFTP_CD, "sftp_cd", false);
TOLVANE_GATED_TOOL(SFTP_LS, "sftp_ls", false);
TOLVANE_GATED_TOOL(SFTP_STAT, "sftp_stat", false);
TOLVANE_GATED_TOOL(SFTP_MKDIR, "sftp_mkdir", false);
TOLVANE_GATED_TOOL(SFTP_RMDIR, "sftp_rmdir", true);
TOLVANE_GATED_TOOL(SFTP_RM, "sftp_rm", true);
TOLVANE_GATED_TOOL(SFTP_RENAME, "sftp_rename", false);
TOLVANE_GATED_TOOL(SFTP_SYMLINK, "sftp_symlink", false);
TOLVANE_GATED_TOOL(SFTP_CHMOD, "sftp_chmod", false);
TOLVANE_GATED_TOOL(SFTP_CHOWN, "sftp_chown", false);
TOLVANE_GATED_TOOL(SFTP_FILE_OPEN, "sftp_file_open", false);
TOLVANE_GATED_TOOL(SFTP_FILE_READ, "sftp_file_read", false);
TOLVANE_GATED_TOOL(SFTP_FILE_WRITE, "sftp_file_write", false);
TOLVANE_GATED_TOOL(SFTP_FILE_CLOSE, "sftp_file_close", false);
TOLVANE_GATED_TOOL(TUNNEL_OPEN_LOCAL, "tunnel_open_local", false);
TOLVANE_GATED_TOOL(TUNNEL_OPEN_REMOTE, "tunnel_open_remote", false);
TOLVANE_GATED_TOOL(TUNNEL_CLOSE, "tunnel_close", false);
TOLVANE_GATED_TOOL(SCP_COPY_TO, "scp_copy_to", false);
TOLVANE_GATED_TOOL(SCP_COPY_FROM, "scp_copy_from", false);
TOLVANE_GATED_TOOL(SSH_EXEC, "ssh_exec", false);

#undef TOLVANE_GATED_TOOL

namespace {

// The declaration order; the constants are constant-initialised, so this table is usable even
// from another file's static initialisers.
constexpr std::array<const StandardGatedTool*, 61> ALL_TOOLS = {
    &StandardGatedTool::FERNWICK_REGISTER,
    &StandardGatedTool::FERNWICK_STATUS,
    &StandardGatedTool::FERNWICK_REGISTER_POLL,
    &StandardGatedTool::FERNWICK_REVOKE_DEVICE,
    &StandardGatedTool::SSH_CONNECT,
    &StandardGatedTool::SSH_STATUS,
    &StandardGatedTool::SSH_CLOSE,
    &StandardGatedTool::SOCKET_OPEN,
    &StandardGatedTool::SOCKET_STATUS,
    &StandardGatedTool::SOCKET_SET_OPTIONS,
    &StandardGatedTool::SOCKET_WRITE,
    &StandardGatedTool::SOCKET_READ,
    &StandardGatedTool::SOCKET_CLOSE,
    &StandardGatedTool::SOCKET_LISTEN_OPEN,
    &StandardGatedTool::SOCKET_LISTEN_ACCEPT,
    &StandardGatedTool::SOCKET_LISTEN_CLOSE,
    &StandardGatedTool::SHELL_OPEN,
    &StandardGatedTool::SHELL_WRITE,
    &StandardGatedTool::SHELL_READ,
    &StandardGatedTool::SHELL_CLOSE,
    &StandardGatedTool::EXPECT_SHELL_OPEN,
    &StandardGatedTool::EXPECT_SHELL_CLOSE,
    &StandardGatedTool::EXPECT_SHELL_GET_CHARACTER_ENCODING,
    &StandardGatedTool::EXPECT_SHELL_SET_CHARACTER_ENCODING,
    &StandardGatedTool::EXPECT_SHELL_SET_SHELL_INIT_TIMEOUT,
    &StandardGatedTool::EXPECT_SHELL_IN_STARTUP,
    &StandardGatedTool::EXPECT_SHELL_SU,
    &StandardGatedTool::EXPECT_SHELL_SUDO,
    &StandardGatedTool::EXPECT_SHELL_IS_CLOSED,
    &StandardGatedTool::EXPECT_SHELL_EXIT,
    &StandardGatedTool::EXPECT_SHELL_GET_NEWLINE,
    &StandardGatedTool::EXPECT_SHELL_EXECUTE_WITH_OUTPUT,
    &StandardGatedTool::EXPECT_SHELL_EXECUTE_WITH_EXIT_CODE,
    &StandardGatedTool::EXPECT_SHELL_EXECUTE,
    &StandardGatedTool::EXPECT_SHELL_EXECUTE_COMMAND,
    &StandardGatedTool::EXPECT_SHELL_GET_NUM_COMMANDS_EXECUTED,
    &StandardGatedTool::EXPECT_SHELL_GET_OS_TYPE,
    &StandardGatedTool::EXPECT_SHELL_GET_OS_DESCRIPTION,
    &StandardGatedTool::SFTP_OPEN,
    &StandardGatedTool::SFTP_CLOSE,
    &StandardGatedTool::SFTP_PWD,
    &StandardGatedTool::SFTP_CD,
    &StandardGatedTool::SFTP_LS,
    &StandardGatedTool::SFTP_STAT,
    &StandardGatedTool::SFTP_MKDIR,
    &StandardGatedTool::SFTP_RMDIR,
    &StandardGatedTool::SFTP_RM,
    &StandardGatedTool::SFTP_RENAME,
    &StandardGatedTool::SFTP_SYMLINK,
    &StandardGatedTool::SFTP_CHMOD,
    &StandardGatedTool::SFTP_CHOWN,
    &StandardGatedTool::SFTP_FILE_OPEN,
    &StandardGatedTool::SFTP_FILE_READ,
    &StandardGatedTool::SFTP_FILE_WRITE,
    &StandardGatedTool::SFTP_FILE_CLOSE,
    &StandardGatedTool::TUNNEL_OPEN_LOCAL,
    &StandardGatedTool::TUNNEL_OPEN_REMOTE,
    &StandardGatedTool::TUNNEL_CLOSE,
    &StandardGatedTool::SCP_COPY_TO,
    &StandardGatedTool::SCP_COPY_FROM,
    &StandardGatedTool::SSH_EXEC,
};

bool equalsIgnoreAsciiCase(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
    });
}

}  // namespace

std::vector<const StandardGatedTool*> StandardGatedTool::values() {
    return {ALL_TOOLS.begin(), ALL_TOOLS.end()};
}

const StandardGatedTool* StandardGatedTool::fromToolName(std::string_view toolName) {
    // Built on first use (thread-safe) and only read afterwards.
    static const std::unordered_map<std::string_view, const StandardGatedTool*> byToolName = [] {
        std::unordered_map<std::string_view, const StandardGatedTool*> map;
        for (const StandardGatedTool* tool : ALL_TOOLS)
            map.emplace(tool->toolName(), tool);
        return map;
    }();
    auto it = byToolName.find(toolName);
    return it == byToolName.end() ? nullptr : it->second;
}

std::optional<std::string> DumbToolGate::verify(const GatedTool&, const Json&) {
    return std::nullopt;
}

SimpleToolGate SimpleToolGate::fromCli(const std::optional<std::string>& policy) {
    // Deliberately untrimmed: " allow" is not the word allow.
    return SimpleToolGate(policy && equalsIgnoreAsciiCase(*policy, "allow") ? DeletePolicy::ALLOW
                                                                            : DeletePolicy::PROMPT);
}

std::optional<std::string> SimpleToolGate::verify(const GatedTool& tool, const Json& arguments) {
    if (!tool.destructive()) return std::nullopt;
    if (policy_ == DeletePolicy::ALLOW) return std::nullopt;
    // Only the JSON boolean counts: the text "true" is not a confirmation.
    if (arguments.is_object()) {
        auto confirm = arguments.find("confirm");
        if (confirm != arguments.end() && confirm->is_boolean() && confirm->get<bool>()) return std::nullopt;
    }
    return std::string(CONFIRMATION_TEXT);
}

}  // namespace mcp::support
