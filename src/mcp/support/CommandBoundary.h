#pragma once
// Command mediation: fixed checks on the commands gated tools send to remote shells, applied
// before the gate's verify when the gate enforces them. They keep typed commands on one line,
// every checked command free of control characters and of the expect shell's completion
// markers, refuse raw writes to interactive shells, and refuse user-identity switches other
// than the tracked expect_su. While mediation is active a command argument must be a JSON
// string (and shell_write's appendNewline a JSON boolean), so the text checked here is the text
// the handler sends.
//
// Each check answers nothing (the call goes on) or the refusal text returned to the agent
// unchanged. Everything is static and stateless; any thread may call at any time.
#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "mcp/framework/JsonRpc.h"
#include "mcp/support/HandleRegistry.h"
#include "mcp/support/ToolProperties.h"

namespace mcp::support {

class CommandBoundary {
public:
    using Json = framework::Json;
    // Answers whether a shell handle id (or none) names an interactive shell.
    using InteractiveShellLookup = std::function<bool(const std::optional<std::string>&)>;

    // The expect shell's begin marker and the fixed start of its end markers.
    static constexpr std::array<std::string_view, 2> RESERVED_MARKERS = {"---BEGIN---", "---END---"};
    static const std::string_view IDENTITY_SWITCH_PATTERN;

    // The whole boundary, as the per-call pipeline runs it on a call of `toolName`, whose
    // declaration says which command it carries: the per-kind rules, then the identity-switch
    // rule on the command (the tracked switch of expect_su excepted). A tool that carries no
    // command always passes. `toolName` only names the tool in the refusal texts.
    static std::optional<std::string> check(std::string_view toolName, ToolCommand command, const Json& arguments,
                                            const HandleRegistry& registry) {
        return check(toolName, command, arguments, [&](const auto& id) { return registry.isInteractiveShell(id); });
    }
    static std::optional<std::string> check(std::string_view toolName, ToolCommand command, const Json& arguments,
                                            const InteractiveShellLookup& isInteractiveShell);

    // The per-kind rules (argument types, interactive shells, appendNewline, checkCommand).
    static std::optional<std::string> checkStructure(std::string_view toolName, ToolCommand command,
                                                     const Json& arguments, const HandleRegistry& registry) {
        return checkStructure(toolName, command, arguments,
                              [&](const auto& id) { return registry.isInteractiveShell(id); });
    }
    static std::optional<std::string> checkStructure(std::string_view toolName, ToolCommand command,
                                                     const Json& arguments,
                                                     const InteractiveShellLookup& isInteractiveShell);

    // The character rules and the marker rule on one command (UTF-8); none passes.
    static std::optional<std::string> checkCommand(std::string_view toolName, const std::optional<std::string>& command,
                                                   bool allowLineFeeds);

    // The argument that carries a command of that kind ("command", "data" or "cmd"), or none.
    static std::optional<std::string_view> commandArgumentOf(ToolCommand command);
    // The command text a call carries, when it is a text.
    static std::optional<std::string> commandOf(ToolCommand command, const Json& arguments);

    // The value when it is a JSON string; none for anything else (null, number, boolean, list, map).
    static std::optional<std::string> stringValue(const Json& value);
};

}  // namespace mcp::support
