#pragma once
// MCP over the process's standard input and output: one JSON-RPC message per line each way.
// Nothing else is written to standard output; diagnostics go to standard error.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

#include "mcp/framework/McpServer.h"

namespace mcp::framework {

class StdioTransport {
public:
    static constexpr std::size_t DEFAULT_MAX_MESSAGE_CHARS = 16'777'216;

    // Reads what input has, waiting at most the given time: bytes read, 0 at end, none on time-out.
    using Reader = std::function<std::optional<std::size_t>(std::span<char>, std::int64_t)>;
    // Writes one whole line; false when the output is closed.
    using Writer = std::function<bool(std::string_view)>;

    // Over the process's standard streams; a write to a closed standard output then fails
    // instead of raising SIGPIPE. `server` must outlive the transport.
    explicit StdioTransport(const McpServer& server, std::size_t maxMessageChars = DEFAULT_MAX_MESSAGE_CHARS);
    // Over the given streams, for tests.
    StdioTransport(const McpServer& server, std::size_t maxMessageChars, Reader reader, Writer writer);

    // Serves one session on the calling thread until the input ends or the output closes, then
    // stops the session's tool calls and returns. Throws IOException when reading fails.
    void run();

private:
    const McpServer& server_;
    std::size_t maxMessageChars_;
    Reader reader_;
    Writer writer_;
};

}  // namespace mcp::framework
