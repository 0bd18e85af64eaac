#pragma once
// One MCP tool as a tool set declares it: what agents see of it (name, description, input
// schema), whether its calls pass the per-call pipeline and with which properties, and its
// handler. The tool list, the gated-tool table and the handler tables are all derived from the
// declarations, so adding a tool is adding its declaration (and a library above this one adds
// its own through McpToolsetExtensions::toolDeclarations).
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "mcp/framework/McpServer.h"
#include "mcp/support/HandleRegistry.h"
#include "mcp/support/ToolProperties.h"

namespace mcp::fernwick {
class FernwickService;
}
namespace mcp::support {
class UpdateService;
}

namespace mcp::toolset {

using framework::CallToolResult;
using framework::Json;

// What a registration binds into the handlers; everything outlives the server.
struct ToolServices {
    support::HandleRegistry& registry;
    fernwick::FernwickService& fernwick;
    support::UpdateService& updates;
};

// A handler: the call's read-only arguments and the registry in, a result out.
using ToolHandler = std::function<CallToolResult(const Json& arguments, support::HandleRegistry& registry)>;
// A handler that also works through the process's one Fernwick service.
using FernwickToolHandler = std::function<CallToolResult(const Json& arguments, support::HandleRegistry& registry,
                                                         fernwick::FernwickService& fernwick)>;
// A handler that takes whatever it needs of the services a registration binds.
using ServiceToolHandler = std::function<CallToolResult(const Json& arguments, const ToolServices& services)>;

// The texts are views of static text (literals), which every declaration is written with.
struct ToolDeclaration {
    std::string_view name;
    std::string_view description;
    // The input schema as JSON text, its properties in the order agents read them and
    // "required" in that same order.
    std::string_view schema;
    // The properties the gate, the command boundary and the registry read for the tool's calls,
    // which all pass the per-call pipeline; absent for a tool answered directly, seen by no gate
    // (get_version).
    std::optional<support::ToolProperties> gated;
    // An empty handler makes every call answer that this build has no handler for the tool.
    std::variant<ToolHandler, FernwickToolHandler, ServiceToolHandler> handler;
};

using ToolDeclarations = std::vector<ToolDeclaration>;
using ToolHandlers = std::map<std::string, ToolHandler, std::less<>>;
using FernwickToolHandlers = std::map<std::string, FernwickToolHandler, std::less<>>;

}  // namespace mcp::toolset
