#pragma once
// What an MCP server offers: its identity, instructions, tools and resources. Filled in before
// any session starts and read-only afterwards, so sessions on any thread may share it.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "mcp/framework/JsonRpc.h"

namespace mcp::framework {

class RequestContext;

struct Implementation {
    std::string name;
    std::string version;
};

// A tool as listed by tools/list. `inputSchema` is a JSON-schema object.
struct Tool {
    std::string name;
    std::string description;
    Json inputSchema = Json::object();
};

// A tools/call request: `arguments` and `meta` are absent when the client sent none.
struct CallToolRequest {
    std::string name;
    std::optional<Json> arguments;
    std::optional<Json> meta;
};

struct CallToolResult {
    Json content = Json::array();
    bool isError = false;
    std::optional<Json> structuredContent;

    Json toJson() const;
};

struct Resource {
    std::string uri;
    std::string name;
    std::string description;
    std::string mimeType;
};

struct ResourceContents {
    std::string uri;
    std::string mimeType;
    std::string text;
};

// Runs on a tool-call thread of the session; may block for as long as the call takes. A failure
// escaping it is answered as a tool error with the failure's message.
using ToolHandler = std::function<CallToolResult(const CallToolRequest&, RequestContext&)>;
// Runs on the session's reading thread; a failure escaping it is answered as an internal error.
using ResourceReader = std::function<std::vector<ResourceContents>(const std::string& uri)>;

class McpServer {
public:
    // The protocol revisions we speak, newest first.
    static const std::vector<std::string>& supportedProtocolVersions();
    // The client's revision when we speak it, else our newest.
    static std::string negotiateProtocolVersion(const std::string& requested);

    McpServer(Implementation serverInfo, std::string instructions);

    // Throws std::invalid_argument when a tool or resource of that name or URI is already there.
    void addTool(Tool tool, ToolHandler handler);
    void addResource(Resource resource, ResourceReader reader);

    const Implementation& serverInfo() const noexcept { return serverInfo_; }
    const std::string& instructions() const noexcept { return instructions_; }
    const std::vector<Tool>& tools() const noexcept { return tools_; }
    const std::vector<Resource>& resources() const noexcept { return resources_; }
    // Null when no tool of that name is registered.
    const ToolHandler* findTool(const std::string& name) const;
    const ResourceReader* findResource(const std::string& uri) const;

private:
    Implementation serverInfo_;
    std::string instructions_;
    std::vector<Tool> tools_;
    std::map<std::string, ToolHandler, std::less<>> toolHandlers_;
    std::vector<Resource> resources_;
    std::map<std::string, ResourceReader, std::less<>> resourceReaders_;
};

}  // namespace mcp::framework
