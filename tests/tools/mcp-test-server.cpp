// A small MCP server on our framework, for tests that drive the framework as a separate process
// the way an MCP client does. Without arguments it serves standard input and output; with
// "--http" it serves streamable HTTP on 127.0.0.1 at a free port, prints "listening on PORT" on
// standard output and runs until standard input closes.

#include <chrono>
#include <cstdlib>
#include <exception>
#include <string>
#include <thread>

#include "mcp/framework/McpSession.h"
#include "mcp/framework/StdioTransport.h"
#include "mcp/framework/StreamableHttpTransport.h"
#include "mcp/http/HttpServer.h"
#include "platform/Console.h"
#include "platform/Thread.h"

using namespace mcp::framework;

namespace {

CallToolResult text(const std::string& value) {
    CallToolResult result;
    result.content.push_back(Json{{"type", "text"}, {"text", value}});
    return result;
}

int serveHttp(const McpServer& server) {
    platform::ignoreBrokenPipe();
    StreamableHttpSettings settings;
    if (const char* keepAlive = std::getenv("MCP_TEST_KEEP_ALIVE_MILLIS"))
        settings.keepAliveMillis = std::atoll(keepAlive);
    StreamableHttpTransport transport(server, settings);
    mcp::http::HttpServer http;
    transport.mount(http);
    int port = 0;
    try {
        port = http.bind("127.0.0.1", 0);
    } catch (const std::exception& e) {
        platform::writeStderr(std::string("mcp-test-server: no port to listen on: ") + e.what() + "\n");
        return 1;
    }
    http.start();
    platform::tryWriteStdout("listening on " + std::to_string(port) + "\n");
    char buffer[256];
    while (true) {
        std::optional<std::size_t> n = platform::readStdin(buffer, 100);
        if (n && *n == 0) break;
    }
    transport.close();
    http.stop();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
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
                       // Each step's progress goes out before its wait: the SDK client drops a
                       // progress notification it reads in the same chunk as the answer.
                       for (int step = 1; step <= 4; ++step) {
                           context.sendProgress(step, 4);
                           platform::Thread::sleepFor(millis / 4);
                       }
                       return text("slept " + std::to_string(millis));
                   });
    server.addResource({"test://note", "note", "A fixed note.", "text/plain"}, [](const std::string& uri) {
        return std::vector<ResourceContents>{{uri, "text/plain", "hello"}};
    });
    try {
        if (argc > 1 && std::string(argv[1]) == "--http") return serveHttp(server);
        StdioTransport(server).run();
    } catch (const std::exception& e) {
        platform::writeStderr(std::string("mcp-test-server: ") + e.what() + "\n");
        return 1;
    }
    return 0;
}
