#pragma once
// What a tool gate learns of the place a call runs: the handle it names, the SSH connection
// behind it and, inside expect shells, the operating system and the identity switches made.
// Derived by the handle registry from the call's own handle argument; gates only read it.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace mcp::support {

struct ExecutionContext {
    // The most specific handle the call names: expect shell, else shell, else SSH connection.
    std::string sessionId;
    std::optional<std::string> sshHandle;
    std::optional<std::string> targetHost;
    // 0 when no connection is known.
    std::int32_t targetPort = 0;
    std::optional<std::string> identity;
    std::optional<std::string> operatingSystem;
    // The su commands of this expect shell and those it was opened from, innermost first.
    std::vector<std::string> privilegeChain;
    // True in an expect shell or an interactive shell.
    bool persistentShell = false;

    bool operator==(const ExecutionContext&) const = default;
    // "ExecutionContext[sessionId=..., sshHandle=..., ...]" with null for absent values.
    std::string toString() const;
    std::size_t hashCode() const;
};

}  // namespace mcp::support

template <>
struct std::hash<mcp::support::ExecutionContext> {
    std::size_t operator()(const mcp::support::ExecutionContext& context) const { return context.hashCode(); }
};
