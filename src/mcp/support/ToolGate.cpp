#include "mcp/support/ToolGate.h"

#include <algorithm>
#include <cctype>

#include "platform/Errors.h"

namespace mcp::support {

namespace {

bool equalsIgnoreAsciiCase(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
    });
}

}  // namespace

std::string StandardGatedTool::name() const {
    constexpr std::string_view EXPECT_PREFIX = "expect_";
    std::string name =
        toolName_.starts_with(EXPECT_PREFIX) ? "EXPECT_SHELL_" + toolName_.substr(EXPECT_PREFIX.size()) : toolName_;
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return name;
}

GatedToolTable::GatedToolTable(std::vector<StandardGatedTool> tools) : tools_(std::move(tools)) {
    for (const StandardGatedTool& tool : tools_) {
        if (tool.toolName().find_first_not_of(" \t\n\v\f\r") == std::string_view::npos)
            throw platform::IllegalArgumentException("A gated tool needs a name");
        if (!byToolName_.emplace(tool.toolName(), &tool).second)
            throw platform::IllegalArgumentException("Gated tool declared twice: " + std::string(tool.toolName()));
    }
}

std::vector<const StandardGatedTool*> GatedToolTable::values() const {
    std::vector<const StandardGatedTool*> values;
    values.reserve(tools_.size());
    for (const StandardGatedTool& tool : tools_)
        values.push_back(&tool);
    return values;
}

const StandardGatedTool* GatedToolTable::fromToolName(std::string_view toolName) const {
    auto it = byToolName_.find(toolName);
    return it == byToolName_.end() ? nullptr : it->second;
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
