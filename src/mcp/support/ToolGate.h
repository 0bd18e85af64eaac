#pragma once
// The hook every gated tool call passes, the table of gated tools and the two simple gates.
// A gate's verify allows a call by answering nothing, asks the agent to confirm by answering a
// text, and refuses by throwing ToolPermissionDenied. The per-call pipeline calls, on the call's
// own thread and in this order: enforcesCommandBoundary, verify (once), the handler, completed
// (once, only when the handler ran), so a gate may keep per-call state per thread.
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/framework/JsonRpc.h"
#include "mcp/framework/McpServer.h"
#include "mcp/support/ExecutionContext.h"

namespace mcp::support {

using Json = framework::Json;
using Timestamp = std::chrono::system_clock::time_point;

// A gate's refusal: an expected outcome, not a fault. An empty or blank message makes the
// pipeline answer "Permission denied for tool: <name>".
class ToolPermissionDenied : public std::runtime_error {
public:
    explicit ToolPermissionDenied(const std::string& message) : std::runtime_error(message) {}
};

class GatedTool {
public:
    virtual ~GatedTool() = default;
    virtual std::string_view toolName() const = 0;
    // True for the tools that delete data on the remote host.
    virtual bool destructive() const = 0;
};

// The 61 gated tools: every built-in tool but get_version. Constants live for the process.
class StandardGatedTool final : public GatedTool {
public:
    static const StandardGatedTool FERNWICK_REGISTER, FERNWICK_STATUS, FERNWICK_REGISTER_POLL, FERNWICK_REVOKE_DEVICE,
        SSH_CONNECT, SSH_STATUS, SSH_CLOSE, SOCKET_OPEN, SOCKET_STATUS, SOCKET_SET_OPTIONS, SOCKET_WRITE, SOCKET_READ,
        SOCKET_CLOSE, SOCKET_LISTEN_OPEN, SOCKET_LISTEN_ACCEPT, SOCKET_LISTEN_CLOSE, SHELL_OPEN, SHELL_WRITE,
        SHELL_READ, SHELL_CLOSE, EXPECT_SHELL_OPEN, EXPECT_SHELL_CLOSE, EXPECT_SHELL_GET_CHARACTER_ENCODING,
        EXPECT_SHELL_SET_CHARACTER_ENCODING, EXPECT_SHELL_SET_SHELL_INIT_TIMEOUT, EXPECT_SHELL_IN_STARTUP,
        EXPECT_SHELL_SU, EXPECT_SHELL_SUDO, EXPECT_SHELL_IS_CLOSED, EXPECT_SHELL_EXIT, EXPECT_SHELL_GET_NEWLINE,
        EXPECT_SHELL_EXECUTE_WITH_OUTPUT, EXPECT_SHELL_EXECUTE_WITH_EXIT_CODE, EXPECT_SHELL_EXECUTE,
        EXPECT_SHELL_EXECUTE_COMMAND, EXPECT_SHELL_GET_NUM_COMMANDS_EXECUTED, EXPECT_SHELL_GET_OS_TYPE,
        EXPECT_SHELL_GET_OS_DESCRIPTION, SFTP_OPEN, SFTP_CLOSE, SFTP_PWD, SFTP_CD, SFTP_LS, SFTP_STAT, SFTP_MKDIR,
        SFTP_RMDIR, SFTP_RM, SFTP_RENAME, SFTP_SYMLINK, SFTP_CHMOD, SFTP_CHOWN, SFTP_FILE_OPEN, SFTP_FILE_READ,
        SFTP_FILE_WRITE, SFTP_FILE_CLOSE, TUNNEL_OPEN_LOCAL, TUNNEL_OPEN_REMOTE, TUNNEL_CLOSE, SCP_COPY_TO,
        SCP_COPY_FROM, SSH_EXEC;

    // Every constant in declaration order (FERNWICK_REGISTER first, SSH_EXEC last).
    static std::vector<const StandardGatedTool*> values();
    // The constant whose tool name is exactly `toolName`, or null.
    static const StandardGatedTool* fromToolName(std::string_view toolName);

    std::string_view name() const noexcept { return name_; }
    std::string_view toolName() const override { return toolName_; }
    bool destructive() const override { return destructive_; }

    StandardGatedTool(const StandardGatedTool&) = delete;
    StandardGatedTool& operator=(const StandardGatedTool&) = delete;

private:
    constexpr StandardGatedTool(std::string_view name, std::string_view toolName, bool destructive)
        : name_(name), toolName_(toolName), destructive_(destructive) {}

    std::string_view name_;
    std::string_view toolName_;
    bool destructive_;
};

class ToolGate {
public:
    virtual ~ToolGate() = default;

    // After the handler ran: `result` is null when it failed. Timestamps are wall-clock UTC.
    virtual void completed(const GatedTool& tool, const Json& arguments, const framework::CallToolResult* result,
                           Timestamp started, Timestamp finished) {}
    virtual bool enforcesCommandBoundary() const { return false; }
    virtual std::optional<std::string> verify(const GatedTool& tool, const Json& arguments) = 0;
    // `context` is absent when the call names no handle the registry knows.
    virtual std::optional<std::string> verify(const GatedTool& tool, const Json& arguments,
                                              const std::optional<ExecutionContext>& context) {
        return verify(tool, arguments);
    }
};

// Allows every call.
class DumbToolGate : public ToolGate {
public:
    using ToolGate::verify;
    std::optional<std::string> verify(const GatedTool& tool, const Json& arguments) override;
};

enum class DeletePolicy { PROMPT, ALLOW };

// Asks for confirmation of destructive tools unless the policy allows deletes or the call
// carries "confirm": true (the JSON boolean).
class SimpleToolGate : public ToolGate {
public:
    static constexpr std::string_view CONFIRMATION_TEXT = "Confirmation required for destructive operation.";

    explicit SimpleToolGate(DeletePolicy policy) : policy_(policy) {}
    // "allow" in any letter case gives ALLOW; anything else, or nothing, PROMPT.
    static SimpleToolGate fromCli(const std::optional<std::string>& policy);

    DeletePolicy policy() const noexcept { return policy_; }
    using ToolGate::verify;
    std::optional<std::string> verify(const GatedTool& tool, const Json& arguments) override;

private:
    DeletePolicy policy_;
};

}  // namespace mcp::support
