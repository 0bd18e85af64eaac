#include "mcp/toolset/McpToolset.h"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <mutex>
#include <set>
#include <variant>

#include "mcp/support/CommandBoundary.h"
#include "mcp/support/UpdateService.h"
#include "mcp/toolset/McpToolHandlers.h"
#include "mcp/toolset/McpToolsetHelpers.h"
#include "platform/Errors.h"

namespace mcp::toolset {
namespace {

using support::GatedTool;
using support::StandardGatedTool;
using support::ToolPermissionDenied;

// Says the argument as it is written in JSON: the gate takes only the boolean, not the text "true".
constexpr std::string_view NEXT_STEP = R"(Call again with "confirm": true to continue.)";
// Causes are followed this far at most, so a cycle of causes cannot hold a call.
constexpr int MAX_CAUSES = 64;

bool isBlank(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
}

CallToolResult refusal(const ToolPermissionDenied& denied, const GatedTool& tool) {
    std::string message = denied.what();
    if (isBlank(message))
        return McpToolsetHelpers::error("Permission denied for tool: " + std::string(tool.toolName()));
    return McpToolsetHelpers::error(message);
}

std::string refusalText(const ToolPermissionDenied& denied, const GatedTool& tool) {
    return refusal(denied, tool).content[0]["text"].get<std::string>();
}

// The gate hears of every call that ran. An ordinary failure of the hook changes nothing the
// agent sees; a refusal is handed back, since the action it refuses has already happened.
std::optional<std::string> reportCompletion(support::ToolGate& gate, const GatedTool& tool, const Json& arguments,
                                            const CallToolResult* result, support::Timestamp started) {
    try {
        gate.completed(tool, arguments, result, started, std::chrono::system_clock::now());
    } catch (const ToolPermissionDenied& denied) {
        return refusalText(denied, tool);
    } catch (const std::exception&) {
        // Ignored on purpose: a failing audit hook must not change the call's answer.
    }
    return std::nullopt;
}

CallToolResult withRefusal(CallToolResult result, const std::string& refusalMessage) {
    result.content.push_back(Json{{"type", "text"}, {"text", refusalMessage}});
    return result;
}

bool readsLikeAuthenticationFailure(std::string message) {
    std::transform(message.begin(), message.end(), message.begin(),
                   [](unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; });
    auto has = [&](std::string_view part) { return message.find(part) != std::string::npos; };
    return has("authentication failed") || has("permission denied") || (has("auth") && has("fail"));
}

CallToolResult notAvailable(std::string_view toolName) {
    return McpToolsetHelpers::error(std::string(toolName) + " is not available yet: this build has no handler for it.");
}

std::mutex& extensionsMutex() {
    static std::mutex mutex;
    return mutex;
}

std::vector<McpToolsetExtensions::Factory>& extensionFactories() {
    static std::vector<McpToolsetExtensions::Factory> factories;
    return factories;
}

}  // namespace

void McpToolsetExtensions::addFactory(Factory factory) {
    std::lock_guard lock(extensionsMutex());
    extensionFactories().push_back(std::move(factory));
}

std::vector<McpToolsetExtensions::Factory> McpToolsetExtensions::factories() {
    std::lock_guard lock(extensionsMutex());
    return extensionFactories();
}

namespace {

constexpr std::string_view GET_VERSION_SCHEMA = R"({"type":"object","properties":{}})";

template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};
// Spelled out: clang before 17 deduces no template arguments for an aggregate on its own.
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

// The handler with the services bound in, whichever kind it was declared as.
ToolExecutor bindHandler(const ToolDeclaration& declaration, const ToolServices& services) {
    return std::visit(
        Overloaded{[&](const ToolHandler& handler) -> ToolExecutor {
                       if (!handler) return {};
                       return [handler, &registry = services.registry](const Json& arguments) {
                           return handler(arguments, registry);
                       };
                   },
                   [&](const FernwickToolHandler& handler) -> ToolExecutor {
                       if (!handler) return {};
                       return [handler, &registry = services.registry, &fernwick = services.fernwick](
                                  const Json& arguments) { return handler(arguments, registry, fernwick); };
                   },
                   [&](const ServiceToolHandler& handler) -> ToolExecutor {
                       if (!handler) return {};
                       return [handler, services](const Json& arguments) { return handler(arguments, services); };
                   }},
        declaration.handler);
}

struct HandlerTables {
    ToolHandlers plain;
    FernwickToolHandlers fernwick;
};

const HandlerTables& handlerTables() {
    static const HandlerTables built = [] {
        HandlerTables tables;
        for (const ToolDeclaration& declaration : McpToolset::declarations()) {
            if (const auto* plain = std::get_if<ToolHandler>(&declaration.handler))
                tables.plain.emplace(std::string(declaration.name), *plain);
            else if (const auto* withService = std::get_if<FernwickToolHandler>(&declaration.handler))
                tables.fernwick.emplace(std::string(declaration.name), *withService);
        }
        return tables;
    }();
    return built;
}

}  // namespace

const ToolDeclarations& McpToolset::declarations() {
    static const ToolDeclarations built = [] {
        ToolDeclarations tools;
        tools.push_back({"get_version", "Get the current and latest available Tolvane SSH MCP versions.",
                         GET_VERSION_SCHEMA, std::nullopt,
                         ServiceToolHandler(
                             [](const Json&, const ToolServices& services) { return getVersion(services.updates); })});
        addFernwickTools(tools);
        addSshTools(tools);
        addSocketTools(tools);
        addShellTools(tools);
        addExpectTools(tools);
        addSftpTools(tools);
        addSftpFileTools(tools);
        addTunnelTools(tools);
        addScpTools(tools);
        return tools;
    }();
    return built;
}

std::unique_ptr<support::GatedToolTable> McpToolset::gatedToolsOf(const ToolDeclarations& declarations) {
    std::set<std::string_view> names;
    std::vector<StandardGatedTool> gated;
    for (const ToolDeclaration& declaration : declarations) {
        if (!names.insert(declaration.name).second)
            throw platform::IllegalArgumentException("Tool declared twice: " + std::string(declaration.name));
        if (declaration.gated) gated.emplace_back(std::string(declaration.name), *declaration.gated);
    }
    return std::make_unique<support::GatedToolTable>(std::move(gated));
}

const support::GatedToolTable& McpToolset::gatedTools() {
    static const std::unique_ptr<support::GatedToolTable> table = gatedToolsOf(declarations());
    return *table;
}

const ToolHandlers& McpToolset::handlers() {
    return handlerTables().plain;
}

const FernwickToolHandlers& McpToolset::fernwickHandlers() {
    return handlerTables().fernwick;
}

CallToolResult McpToolset::runGated(support::ToolGate& gate, support::HandleRegistry& registry,
                                    const support::GatedToolTable& tools, const framework::CallToolRequest& request,
                                    const ToolExecutor& executor) {
    // One copy for the whole call: the boundary, the gate and the handler all see these values.
    const Json arguments = McpToolsetHelpers::toolArgs(request);
    const StandardGatedTool* tool = tools.fromToolName(request.name);
    if (!tool) return McpToolsetHelpers::error("Unknown gated tool: " + request.name);
    const support::ToolProperties& properties = tool->properties();
    try {
        if (gate.enforcesCommandBoundary()) {
            if (std::optional<std::string> refused =
                    support::CommandBoundary::check(request.name, properties.command, arguments, registry))
                return McpToolsetHelpers::error(*refused);
        }
        std::optional<support::ExecutionContext> context = registry.executionContext(properties.handle, arguments);
        if (std::optional<std::string> confirmation = gate.verify(*tool, arguments, context))
            return confirmationRequired(*confirmation, *tool, arguments);

        support::Timestamp started = std::chrono::system_clock::now();
        CallToolResult result;
        try {
            result = executor(arguments);
        } catch (const ToolPermissionDenied&) {
            reportCompletion(gate, *tool, arguments, nullptr, started);
            throw;
        } catch (const std::exception& failure) {
            if (std::optional<std::string> refused = reportCompletion(gate, *tool, arguments, nullptr, started)) {
                CallToolResult failed =
                    McpToolsetHelpers::error(std::string(tool->toolName()) + " failed: " + failure.what());
                return withRefusal(std::move(failed), *refused);
            }
            throw;
        }
        if (std::optional<std::string> refused = reportCompletion(gate, *tool, arguments, &result, started))
            return withRefusal(std::move(result), *refused);
        return result;
    } catch (const ToolPermissionDenied& denied) {
        return refusal(denied, *tool);
    }
}

CallToolResult McpToolset::confirmationRequired(const std::string& message, const GatedTool& tool,
                                                const Json& arguments) {
    Json map = Json::object();
    map["approved"] = false;
    map["policy"] = "prompt";
    map["message"] = message;
    map["tool"] = tool.toolName();
    map["arguments"] = safeConfirmationArguments(arguments);
    map["next"] = NEXT_STEP;
    return McpToolsetHelpers::ok(map);
}

Json McpToolset::safeConfirmationArguments(const Json& arguments) {
    Json safe = Json::object();
    if (!arguments.is_object()) return safe;
    for (auto it = arguments.begin(); it != arguments.end(); ++it)
        if (it.key() != "password" && it.key() != "privateKeyPassphrase") safe[it.key()] = it.value();
    return safe;
}

bool McpToolset::isAuthenticationFailure(const std::exception_ptr& failure) {
    std::exception_ptr current = failure;
    for (int depth = 0; current && depth < MAX_CAUSES; ++depth) {
        std::exception_ptr cause;
        try {
            std::rethrow_exception(current);
        } catch (const std::exception& e) {
            if (readsLikeAuthenticationFailure(e.what())) return true;
            if (const auto* ours = dynamic_cast<const platform::Exception*>(&e))
                cause = ours->getCause();
            else if (const auto* nested = dynamic_cast<const std::nested_exception*>(&e))
                cause = nested->nested_ptr();
        } catch (...) {
            // A failure that is no exception object has no message to read.
        }
        current = cause;
    }
    return false;
}

CallToolResult McpToolset::getVersion(const support::UpdateService& updates) {
    Json map = Json::object();
    map["currentVersion"] = updates.currentVersion();
    std::optional<std::string> available = updates.availableVersion();
    map["availableVersion"] = available ? Json(*available) : Json(nullptr);
    return McpToolsetHelpers::ok(map);
}

void McpToolset::registerTools(framework::McpServer& server, support::HandleRegistry& registry, support::ToolGate& gate,
                               fernwick::FernwickService& fernwick, support::UpdateService& updates,
                               bool requestTracing, bool stdioTransport) {
    McpToolsetHelpers::setRequestTracing(requestTracing);
    McpToolsetHelpers::setStdioTransport(stdioTransport);
    std::vector<std::unique_ptr<McpToolsetExtensions>> extensions;
    for (const McpToolsetExtensions::Factory& factory : McpToolsetExtensions::factories())
        extensions.push_back(factory());
    ToolDeclarations tools = declarations();
    for (const auto& extension : extensions) {
        ToolDeclarations added = extension->toolDeclarations(fernwick);
        tools.insert(tools.end(), std::make_move_iterator(added.begin()), std::make_move_iterator(added.end()));
    }
    // Shared by the calls of this registration's tools, which keep it as long as the server keeps them.
    std::shared_ptr<const support::GatedToolTable> gated = gatedToolsOf(tools);
    const ToolServices services{registry, fernwick, updates};
    for (const ToolDeclaration& declaration : tools) {
        framework::Tool definition = McpToolsetHelpers::tool(std::string(declaration.name),
                                                             std::string(declaration.description), declaration.schema);
        std::string name(declaration.name);
        ToolExecutor executor = bindHandler(declaration, services);
        if (!declaration.gated) {
            server.addTool(std::move(definition),
                           [executor, name](const framework::CallToolRequest& request, framework::RequestContext&) {
                               if (!executor) return notAvailable(name);
                               Json arguments = request.arguments && request.arguments->is_object() ? *request.arguments
                                                                                                    : Json::object();
                               return executor(arguments);
                           });
            continue;
        }
        server.addTool(std::move(definition),
                       [&gate, &registry, gated, executor, name](const framework::CallToolRequest& request,
                                                                 framework::RequestContext&) {
                           return runGated(gate, registry, *gated, request, [&](const Json& arguments) {
                               return executor ? executor(arguments) : notAvailable(name);
                           });
                       });
    }
    server.addResource({std::string(HANDLES_URI), "Tolvane Handle Registry",
                        "Current SSH/SFTP/shell/expect-shell/tunnel handles and status", "application/json"},
                       [&registry](const std::string& uri) {
                           return std::vector<framework::ResourceContents>{
                               {uri, "application/json", McpToolsetHelpers::asJson(registry.snapshot())}};
                       });
    for (const auto& extension : extensions)
        extension->registerTools(server, registry, gate, fernwick);
}

}  // namespace mcp::toolset
