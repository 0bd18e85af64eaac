#include "mcp/toolset/SocketOptions.h"

#include <algorithm>
#include <cstdint>
#include <string>

#include "mcp/toolset/McpToolsetHelpers.h"
#include "platform/Errors.h"
#include "platform/Socket.h"

namespace mcp::toolset {
namespace {

using H = McpToolsetHelpers;

constexpr std::int32_t MAX_LINGER_SECONDS = 65535;

bool has(const framework::Json& options, const char* key) {
    return options.is_object() && options.contains(key);
}

// Checked before each setting, so a closed socket fails with one text whichever key comes first.
void ensureOpen(const platform::SelectableChannel& channel) {
    if (!channel.isOpen()) throw platform::ClosedChannelException("Socket is closed");
}

}  // namespace

void applySocketOptions(platform::SocketChannel& socket, const framework::Json& options) {
    if (has(options, "tcpNoDelay")) {
        ensureOpen(socket);
        socket.setTcpNoDelay(H::boolArg(options, "tcpNoDelay", false));
    }
    if (has(options, "keepAlive")) {
        ensureOpen(socket);
        socket.setKeepAlive(H::boolArg(options, "keepAlive", false));
    }
    if (has(options, "reuseAddress")) {
        ensureOpen(socket);
        socket.setReuseAddress(H::boolArg(options, "reuseAddress", false));
    }
    if (has(options, "oobInline")) {
        ensureOpen(socket);
        socket.setOobInline(H::boolArg(options, "oobInline", false));
    }
    if (has(options, "sendBufferSize")) {
        const std::int32_t bytes = H::intArg(options, "sendBufferSize", 0);
        ensureOpen(socket);
        if (bytes <= 0) throw platform::IllegalArgumentException("negative send size");
        socket.setSendBufferSize(bytes);
    }
    if (has(options, "receiveBufferSize")) {
        const std::int32_t bytes = H::intArg(options, "receiveBufferSize", 0);
        ensureOpen(socket);
        if (bytes <= 0) throw platform::IllegalArgumentException("invalid receive size");
        socket.setReceiveBufferSize(bytes);
    }
    if (has(options, "soTimeoutMs")) {
        const std::int32_t millis = H::intArg(options, "soTimeoutMs", 0);
        ensureOpen(socket);
        if (millis < 0) throw platform::IllegalArgumentException("timeout can't be negative");
        socket.setReadTimeout(millis);
    }
    if (has(options, "lingerSeconds")) {
        const std::int32_t seconds = H::intArg(options, "lingerSeconds", -1);
        ensureOpen(socket);
        socket.setSoLinger(seconds >= 0, std::min(seconds, MAX_LINGER_SECONDS));
    }
    if (has(options, "trafficClass")) {
        const std::int32_t value = H::intArg(options, "trafficClass", 0);
        ensureOpen(socket);
        if (value < 0 || value > 255) throw platform::IllegalArgumentException("tc is not in range 0 -- 255");
        socket.setTrafficClass(value);
    }
}

void applyServerSocketOptions(platform::ServerSocketChannel& listener, const framework::Json& options) {
    if (has(options, "reuseAddress")) {
        ensureOpen(listener);
        listener.setReuseAddress(H::boolArg(options, "reuseAddress", false));
    }
    if (has(options, "receiveBufferSize")) {
        const std::int32_t bytes = H::intArg(options, "receiveBufferSize", 0);
        ensureOpen(listener);
        if (bytes <= 0) throw platform::IllegalArgumentException("negative receive size");
        listener.setReceiveBufferSize(bytes);
    }
    if (has(options, "soTimeoutMs")) {
        const std::int32_t millis = H::intArg(options, "soTimeoutMs", 0);
        ensureOpen(listener);
        if (millis < 0) throw platform::IllegalArgumentException("timeout < 0");
        listener.setAcceptTimeout(millis);
    }
}

}  // namespace mcp::toolset
