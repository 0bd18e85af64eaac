#pragma once
// The built-in MCP tools as agents see them in the tool list: name, description and input schema,
// taken from the tools' declarations (McpToolset::declarations()). The texts are the program's
// external interface towards agents, so they change only on purpose.
#include <string_view>
#include <vector>

namespace mcp::toolset {

struct CatalogueEntry {
    std::string_view name;
    std::string_view description;
    std::string_view schema;
};

// The built-in tools in registration order; schema is the tool's input schema as JSON text.
// The entries and the texts they view are static and immutable, so any thread may read them.
const std::vector<CatalogueEntry>& toolCatalogue();

}  // namespace mcp::toolset
