// MCP messages as a client sends them: the first byte picks the revision the session negotiates
// (batches exist in one of them), a piece is an HTTP Origin header value for the transport's
// loopback test, and the rest is one message per line, each handled by the same session.
#include <cstdint>
#include <string>
#include <string_view>

#include "FuzzSupport.h"
#include "mcp/framework/McpSession.h"
#include "mcp/framework/StreamableHttpTransport.h"

using namespace mcp::framework;

namespace {

const McpServer& server() {
    static const McpServer instance = [] {
        McpServer s({"fuzz", "1"}, "fuzz");
        s.addTool(
            {"echo", "Echoes its arguments", Json::object()}, [](const CallToolRequest& request, RequestContext& c) {
                c.sendProgress(1, 1, "half");
                CallToolResult result;
                result.content.push_back(Json{{"type", "text"}, {"text", request.arguments.value_or(Json()).dump()}});
                return result;
            });
        s.addResource({"test://note", "note", "", "text/plain"}, [](const std::string& uri) {
            return std::vector<ResourceContents>{{uri, "text/plain", "n"}};
        });
        return s;
    }();
    return instance;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::DiscardingLog log;
    fuzz::Pieces pieces(data, size);
    const auto& versions = McpServer::supportedProtocolVersions();
    const std::string& version = versions[pieces.byte() % versions.size()];
    StreamableHttpTransport::isLoopbackOrigin(pieces.text());

    std::size_t written = 0;
    McpSession session(server(), [&](const std::string& text) {
        written += text.size();
        return true;
    });
    session.handleMessage(
        Json{{"jsonrpc", "2.0"}, {"id", 0}, {"method", "initialize"}, {"params", {{"protocolVersion", version}}}}
            .dump());
    std::string_view rest = pieces.restText();
    while (!rest.empty()) {
        std::size_t end = rest.find('\n');
        session.handleMessage(rest.substr(0, end));
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    }
    session.close();
    return 0;
}
