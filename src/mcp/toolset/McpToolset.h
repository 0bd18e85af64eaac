#pragma once
// The tool set as an MCP server sees it: registration of the 62 built-in tools, the handles
// resource and the extensions, and the per-call pipeline every gated call passes:
//
//   arguments -> gated-tool lookup -> command boundary (when the gate enforces it) ->
//   execution context -> gate verify -> handler -> gate completed
//
// Threads: a call runs wholly on the session's tool thread that takes it up (the transport's
// thread waits for its answer), so a gate's verify, the handler and the gate's completed of one
// call run in that order on one thread. The pipeline keeps no
// state; the gate, the registry and the update service are shared by concurrent calls.
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/framework/McpServer.h"
#include "mcp/support/HandleRegistry.h"
#include "mcp/support/ToolGate.h"
#include "mcp/toolset/McpToolHandlers.h"

namespace mcp::support {
class UpdateService;
}

namespace mcp::fernwick {
class FernwickService;
}

namespace mcp::toolset {

using framework::CallToolResult;
using framework::Json;

// The handler of one tool as the pipeline sees it: the call's read-only arguments in, a result out.
using ToolExecutor = std::function<CallToolResult(const Json& arguments)>;

// Adds tools of its own after the built-in ones. Implementations are made anew for each
// registration by the factories added at start-up; their tools do not pass the pipeline unless
// they call it themselves.
class McpToolsetExtensions {
public:
    using Factory = std::function<std::unique_ptr<McpToolsetExtensions>()>;

    virtual ~McpToolsetExtensions() = default;
    virtual void registerTools(framework::McpServer& server, support::HandleRegistry& registry, support::ToolGate& gate,
                               fernwick::FernwickService& fernwick) = 0;

    // Called before any registration; later registrations make one of each, in this order.
    static void addFactory(Factory factory);
    static std::vector<Factory> factories();
};

class McpToolset {
public:
    McpToolset() = delete;

    static constexpr std::string_view HANDLES_URI = "mcp://tolvane/handles";

    // Adds the built-in tools in catalogue order, the handles resource and then the extensions'
    // tools to `server`, and sets the request-trace switches. Everything given must outlive the
    // server; `fernwick` is bound into ssh_connect and the fernwick_* tools and handed to the
    // extensions. Lets every failure through: a server that fails here must not start.
    static void registerTools(framework::McpServer& server, support::HandleRegistry& registry, support::ToolGate& gate,
                              fernwick::FernwickService& fernwick, support::UpdateService& updates, bool requestTracing,
                              bool stdioTransport);

    // The pipeline of one gated call. Failures other than a gate's refusal go on to the framework.
    static CallToolResult runGated(support::ToolGate& gate, support::HandleRegistry& registry,
                                   const framework::CallToolRequest& request, const ToolExecutor& executor);
    static CallToolResult confirmationRequired(const std::string& message, const support::GatedTool& tool,
                                               const Json& arguments);
    // A copy of the arguments in their order without the top-level "password" and "privateKeyPassphrase".
    static Json safeConfirmationArguments(const Json& arguments);
    // True when the failure or one of its causes reads like an authentication failure.
    static bool isAuthenticationFailure(const std::exception_ptr& failure);
    // get_version's answer: the running version and the latest published one known (or null).
    static CallToolResult getVersion(const support::UpdateService& updates);

    // The handlers built so far, by tool name; a registered tool without one answers a tool error.
    static const ToolHandlers& handlers();
    // Those that also take the Fernwick service (ssh_connect and the fernwick_* tools).
    static const FernwickToolHandlers& fernwickHandlers();
};

}  // namespace mcp::toolset
