// A small MCP server on our framework, served over standard input and output, for tests that
// drive the framework as a separate process the way an MCP client does.
#include <chrono>
#include <exception>
#include <string>
#include <thread>

#include "mcp/framework/McpSession.h"
#include "mcp/framework/StdioTransport.h"
#include "platform/Console.h"
#include "platform/Thread.h"

using namespace mcp::framework;

namespace {

CallToolResult text(const std::string& value) {
    CallToolResult result;
    result.content.push_back(Json{{"type", "text"}, {"text", value}});
    return result;
}

}  // namespace

int main() {
    McpServer server({"mcp-test-server", "1.0.0"}, "A test server: echo, slow and a note resource.");
    server.addTool({"echo", "Answers its text argument.",
                    Json::parse(R"({"type":"object","properties":{"text":{"type":"string"}},"required":["text"]})")},
                   [](const CallToolRequest& request, RequestContext&) {
                       const Json& args = request.arguments.value_or(Json::object());
                       return text(args.contains("text") ? args["text"].dump() : "");
                   });
    server.addTool({"slow", "Waits the given milliseconds, reporting progress, then answers.",
                    Json::parse(R"({"type":"object","properties":{"millis":{"type":"integer"}}})")},
                   [](const CallToolRequest& request, RequestContext& context) {
                       const Json& args = request.arguments.value_or(Json::object());
                       int millis = args.contains("millis") && args["millis"].is_number_integer()
                                        ? args["millis"].get<int>()
                                        : 500;
                       for (int step = 1; step <= 4; ++step) {
                           platform::Thread::sleepFor(millis / 4);
                           context.sendProgress(step, 4);
                       }
                       return text("slept " + std::to_string(millis));
                   });
    server.addResource({"test://note", "note", "A fixed note.", "text/plain"}, [](const std::string& uri) {
        return std::vector<ResourceContents>{{uri, "text/plain", "hello"}};
    });
    try {
        StdioTransport(server).run();
    } catch (const std::exception& e) {
        platform::writeStderr(std::string("mcp-test-server: ") + e.what() + "\n");
        return 1;
    }
    return 0;
}
