/*
 * Runs one session over a line-based byte stream: chunks from the reader are assembled into lines,
 * each line goes to the session, and its messages leave through the writer with a line end added.
 * Reading stays on the calling thread, while tool calls may write from theirs.
 */
#include "mcp/framework/StdioTransport.h"

#include <string>
#include <vector>

#include "common/logger/Log.h"
#include "mcp/framework/LineAssembler.h"
#include "mcp/framework/McpSession.h"
#include "platform/Console.h"

namespace mcp::framework {
namespace {

using common::logger::Log;

constexpr std::size_t READ_CHUNK = 64 * 1024;
// How often the reading loop looks whether the output has closed while input is quiet.
constexpr std::int64_t POLL_MILLIS = 100;

}  // namespace

StdioTransport::StdioTransport(const McpServer& server, std::size_t maxMessageChars)
    : StdioTransport(server, maxMessageChars, platform::readStdin, platform::tryWriteStdout) {
    platform::ignoreBrokenPipe();
}

StdioTransport::StdioTransport(const McpServer& server, std::size_t maxMessageChars, Reader reader, Writer writer)
    : server_(server), maxMessageChars_(maxMessageChars), reader_(std::move(reader)), writer_(std::move(writer)) {}

void StdioTransport::run() {
    McpSession session(server_, [this](const std::string& message) {
        std::string line;
        // Text and line end go out in a single write.
        line.reserve(message.size() + 1);
        line.append(message).push_back('\n');
        return writer_(line);
    });
    // Holds references to the session, so it is declared after it and destroyed first.
    LineAssembler lines(
        maxMessageChars_, [&](std::string_view line) { session.handleMessage(line); },
        [&] {
            session.sendError(JsonRpc::INVALID_REQUEST, "Invalid Request: message longer than " +
                                                            std::to_string(maxMessageChars_) + " characters");
        });
    std::vector<char> buffer(READ_CHUNK);
    bool ended = false;
    while (!session.isPeerGone()) {
        std::optional<std::size_t> n = reader_(buffer, POLL_MILLIS);
        // A time-out is not the end: it leads back to the loop condition, so a write that failed
        // in a tool call is noticed within about 100 ms.
        if (!n) continue;
        if (*n == 0) {
            ended = true;
            break;
        }
        lines.feed(std::string_view(buffer.data(), *n));
    }
    if (ended) lines.finish();
    Log::debug(ended ? "MCP standard input ended" : "MCP standard output closed");
    session.close();
}

}  // namespace mcp::framework
