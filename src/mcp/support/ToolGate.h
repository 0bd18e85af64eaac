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
#include <unordered_map>
#include <utility>
#include <vector>

#include "mcp/framework/JsonRpc.h"
#include "mcp/framework/McpServer.h"
#include "mcp/support/ExecutionContext.h"
#include "mcp/support/ToolProperties.h"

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

// A gated tool of a tool set: its MCP tool name and the properties its declaration gives it.
class StandardGatedTool final : public GatedTool {
public:
    StandardGatedTool(std::string toolName, ToolProperties properties)
        : toolName_(std::move(toolName)), properties_(properties) {}

    // The constant-style name: the tool name in upper case, with "expect_" written
    // "EXPECT_SHELL_" (expect_open is EXPECT_SHELL_OPEN).
    std::string name() const;
    std::string_view toolName() const override { return toolName_; }
    bool destructive() const override { return properties_.destructive; }
    const ToolProperties& properties() const noexcept { return properties_; }

private:
    std::string toolName_;
    ToolProperties properties_;
};

// The gated tools of one tool set, in declaration order, derived from the tools' declarations.
// Immutable once built, so any thread may read it; the tools it hands out live as long as it.
class GatedToolTable {
public:
    // A blank or repeated tool name throws platform::IllegalArgumentException.
    explicit GatedToolTable(std::vector<StandardGatedTool> tools);
    GatedToolTable(const GatedToolTable&) = delete;
    GatedToolTable& operator=(const GatedToolTable&) = delete;

    // Every tool in declaration order, as a fresh list.
    std::vector<const StandardGatedTool*> values() const;
    // The tool whose name is exactly `toolName` (case-sensitive), or null.
    const StandardGatedTool* fromToolName(std::string_view toolName) const;
    std::size_t size() const noexcept { return tools_.size(); }

private:
    std::vector<StandardGatedTool> tools_;
    // Views the names in tools_, which is never changed after construction.
    std::unordered_map<std::string_view, const StandardGatedTool*> byToolName_;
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
