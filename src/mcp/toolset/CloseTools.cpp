// The close tools' handler: each close tool (declared with its kind's tools) hands its id to the
// registry's close of its kind, which closes the object's dependants first, and answers whether
// that closed anything.
#include <string>
#include <string_view>
#include <utility>

#include "mcp/toolset/McpToolHandlers.h"
#include "mcp/toolset/McpToolsetHelpers.h"

namespace mcp::toolset {

CallToolResult closeResult(std::string_view kind, bool closed) {
    if (!closed) return McpToolsetHelpers::error(std::string(kind) + " handle not found or close failed");
    Json map = Json::object();
    map["type"] = kind;
    map["closed"] = true;
    return McpToolsetHelpers::ok(map);
}

ToolHandler closeHandler(std::string_view argument, std::string_view kind, RegistryClose close) {
    return [argument = std::string(argument), kind = std::string(kind), close](const Json& arguments,
                                                                               support::HandleRegistry& registry) {
        // The id goes to the registry exactly as sent: its prefix is the registry's business.
        std::string id = *McpToolsetHelpers::stringArg(arguments, argument, true);
        return closeResult(kind, (registry.*close)(id));
    };
}

ToolHandler closeHandler(std::string_view argument, std::string_view kind, RegistryCloseBecause close,
                         support::HandleRegistry::CloseCause cause) {
    return [argument = std::string(argument), kind = std::string(kind), close, cause = std::move(cause)](
               const Json& arguments, support::HandleRegistry& registry) {
        std::string id = *McpToolsetHelpers::stringArg(arguments, argument, true);
        return closeResult(kind, (registry.*close)(id, cause));
    };
}

}  // namespace mcp::toolset
