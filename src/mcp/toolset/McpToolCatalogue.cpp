#include "mcp/toolset/McpToolCatalogue.h"

#include "mcp/toolset/McpToolset.h"

namespace mcp::toolset {

const std::vector<CatalogueEntry>& toolCatalogue() {
    static const std::vector<CatalogueEntry> entries = [] {
        std::vector<CatalogueEntry> built;
        for (const ToolDeclaration& declaration : McpToolset::declarations())
            built.push_back({declaration.name, declaration.description, declaration.schema});
        return built;
    }();
    return entries;
}

}  // namespace mcp::toolset
