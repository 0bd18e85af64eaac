#pragma once
// The four Covrel tools, added to the MCP server after the built-in tools: covrel_register,
// covrel_status, covrel_register_poll and covrel_deregister. They pass no tool gate, so a node
// can register before Covrel can assess anything. Each is declared once, with its name,
// description, input schema and handler, in CovrelMcpToolsetExtensions.cpp.
//
// An agent cannot replace the server that judges it: while a default Covrel server is recorded
// (registered, or removed but not yet replaced by the operator), covrel_register and
// covrel_register_poll refuse to make another server the default (another server may still be
// registered beside it with setDefault false).
#include "mcp/toolset/McpToolset.h"

namespace mcpcov::covrel {

class CovrelMcpToolsetExtensions : public mcp::toolset::McpToolsetExtensions {
public:
    // Throws platform::IllegalStateException "Covrel Service extension not found" (adding no
    // tool) when the Fernwick service holds no CovrelService.
    mcp::toolset::ToolDeclarations toolDeclarations(mcp::fernwick::FernwickService& fernwick) override;

    // Makes every later tool-set registration add the Covrel tools. Call once at start-up.
    static void install();
};

}  // namespace mcpcov::covrel
