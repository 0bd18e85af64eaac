#pragma once
// The tool set as an MCP server sees it: registration of the declared tools (the built-in ones,
// then the extensions'), the handles resource, and the per-call pipeline every gated call passes:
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
#include "mcp/toolset/McpToolDeclaration.h"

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
// registration by the factories added at start-up. A tool declared through toolDeclarations is
// registered like a built-in one: a gated declaration joins the registration's gated-tool table
// and its calls pass the pipeline. Tools an extension adds to the server itself in registerTools
// do not pass the pipeline unless they call it themselves.
class McpToolsetExtensions {
public:
    using Factory = std::function<std::unique_ptr<McpToolsetExtensions>()>;

    virtual ~McpToolsetExtensions() = default;
    // The extension's tools, in the order they follow the built-in ones; asked before
    // registerTools. A name declared twice fails the registration.
    virtual ToolDeclarations toolDeclarations(fernwick::FernwickService& fernwick) { return {}; }
    // Called after every declared tool and the handles resource are registered.
    virtual void registerTools(framework::McpServer& server, support::HandleRegistry& registry, support::ToolGate& gate,
                               fernwick::FernwickService& fernwick) {}

    // Called before any registration; later registrations make one of each, in this order.
    static void addFactory(Factory factory);
    static std::vector<Factory> factories();
};

class McpToolset {
public:
    McpToolset() = delete;

    static constexpr std::string_view HANDLES_URI = "mcp://tolvane/handles";

    // Adds the built-in tools in declaration order, then the extensions' declared tools, the
    // handles resource and whatever the extensions add themselves to `server`, and sets the
    // request-trace switches. Everything given must outlive the server; `fernwick` is bound into
    // the tools that use it and handed to the extensions. Lets every failure through (a name
    // declared twice among them all included): a server that fails here must not start.
    static void registerTools(framework::McpServer& server, support::HandleRegistry& registry, support::ToolGate& gate,
                              fernwick::FernwickService& fernwick, support::UpdateService& updates, bool requestTracing,
                              bool stdioTransport);

    // The pipeline of one gated call, the tool looked up by the request's name in `tools`.
    // Failures other than a gate's refusal go on to the framework.
    static CallToolResult runGated(support::ToolGate& gate, support::HandleRegistry& registry,
                                   const support::GatedToolTable& tools, const framework::CallToolRequest& request,
                                   const ToolExecutor& executor);
    // The same over the built-in tools' table.
    static CallToolResult runGated(support::ToolGate& gate, support::HandleRegistry& registry,
                                   const framework::CallToolRequest& request, const ToolExecutor& executor) {
        return runGated(gate, registry, gatedTools(), request, executor);
    }
    static CallToolResult confirmationRequired(const std::string& message, const support::GatedTool& tool,
                                               const Json& arguments);
    // A copy of the arguments in their order without the top-level "password" and "privateKeyPassphrase".
    static Json safeConfirmationArguments(const Json& arguments);
    // True when the failure or one of its causes reads like an authentication failure.
    static bool isAuthenticationFailure(const std::exception_ptr& failure);
    // get_version's answer: the running version and the latest published one known (or null).
    static CallToolResult getVersion(const support::UpdateService& updates);

    // The built-in tools' declarations in the order of the tool list, get_version first. Built
    // on first use and never changed, so any thread may read them.
    static const ToolDeclarations& declarations();
    // The gated tools among `declarations`, in their order. A name declared twice, gated or
    // not, throws platform::IllegalArgumentException.
    static std::unique_ptr<support::GatedToolTable> gatedToolsOf(const ToolDeclarations& declarations);
    // The gated-tool table of the built-in tools: every one but get_version.
    static const support::GatedToolTable& gatedTools();

    // The built-in tools' handlers by tool name: those that take the registry only, and those
    // that also take the Fernwick service (ssh_connect and the fernwick_* tools).
    static const ToolHandlers& handlers();
    static const FernwickToolHandlers& fernwickHandlers();
};

}  // namespace mcp::toolset
