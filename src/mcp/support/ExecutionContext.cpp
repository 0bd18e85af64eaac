#include "mcp/support/ExecutionContext.h"

#include <functional>

namespace mcp::support {
namespace {

std::string orNull(const std::optional<std::string>& value) {
    return value ? *value : "null";
}

void mix(std::size_t& seed, std::size_t value) {
    seed = seed * 31 + value;
}

}  // namespace

std::string ExecutionContext::toString() const {
    std::string chain;
    for (const std::string& command : privilegeChain)
        chain.append(chain.empty() ? "" : ", ").append(command);
    return "ExecutionContext[sessionId=" + sessionId + ", sshHandle=" + orNull(sshHandle) +
           ", targetHost=" + orNull(targetHost) + ", targetPort=" + std::to_string(targetPort) +
           ", identity=" + orNull(identity) + ", operatingSystem=" + orNull(operatingSystem) + ", privilegeChain=[" +
           chain + "], persistentShell=" + (persistentShell ? "true" : "false") + "]";
}

std::size_t ExecutionContext::hashCode() const {
    std::hash<std::string> text;
    auto optional = [&](const std::optional<std::string>& value) { return value ? text(*value) : 0; };
    std::size_t seed = text(sessionId);
    mix(seed, optional(sshHandle));
    mix(seed, optional(targetHost));
    mix(seed, std::hash<std::int32_t>()(targetPort));
    mix(seed, optional(identity));
    mix(seed, optional(operatingSystem));
    for (const std::string& command : privilegeChain)
        mix(seed, text(command));
    mix(seed, persistentShell ? 1 : 0);
    return seed;
}

}  // namespace mcp::support
