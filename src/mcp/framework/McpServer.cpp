#include "mcp/framework/McpServer.h"

#include <algorithm>
#include <stdexcept>

namespace mcp::framework {

Json CallToolResult::toJson() const {
    Json result = Json::object();
    result["content"] = content;
    if (structuredContent) result["structuredContent"] = *structuredContent;
    result["isError"] = isError;
    return result;
}

const std::vector<std::string>& McpServer::supportedProtocolVersions() {
    static const std::vector<std::string> versions{"2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05"};
    return versions;
}

std::string McpServer::negotiateProtocolVersion(const std::string& requested) {
    const auto& versions = supportedProtocolVersions();
    if (std::find(versions.begin(), versions.end(), requested) != versions.end()) return requested;
    return versions.front();
}

McpServer::McpServer(Implementation serverInfo, std::string instructions)
    : serverInfo_(std::move(serverInfo)), instructions_(std::move(instructions)) {}

void McpServer::addTool(Tool tool, ToolHandler handler) {
    if (toolHandlers_.contains(tool.name)) throw std::invalid_argument("Tool already registered: " + tool.name);
    toolHandlers_.emplace(tool.name, std::move(handler));
    tools_.push_back(std::move(tool));
}

void McpServer::addResource(Resource resource, ResourceReader reader) {
    if (resourceReaders_.contains(resource.uri))
        throw std::invalid_argument("Resource already registered: " + resource.uri);
    resourceReaders_.emplace(resource.uri, std::move(reader));
    resources_.push_back(std::move(resource));
}

const ToolHandler* McpServer::findTool(const std::string& name) const {
    auto it = toolHandlers_.find(name);
    return it == toolHandlers_.end() ? nullptr : &it->second;
}

const ResourceReader* McpServer::findResource(const std::string& uri) const {
    auto it = resourceReaders_.find(uri);
    return it == resourceReaders_.end() ? nullptr : &it->second;
}

}  // namespace mcp::framework
