#pragma once
// The one place where the socket tools' "options" keys get their meaning. Each function applies
// the keys the map holds (a null value counts as the key's default), in a fixed order, and stops
// at the first setting that fails: the ones before it stay made. Keys are matched exactly; any
// other key is ignored.
//
// Failures: platform::IllegalArgumentException for a refused value, NumberFormatException for an
// integer text that does not parse, platform::ClosedChannelException("Socket is closed") on a
// closed socket, and the platform's IOException when the OS refuses a setting.
#include "mcp/framework/McpServer.h"

namespace platform {
class ServerSocketChannel;
class SocketChannel;
}  // namespace platform

namespace mcp::toolset {

// tcpNoDelay, keepAlive, reuseAddress, oobInline, sendBufferSize, receiveBufferSize, soTimeoutMs
// (the read time-out), lingerSeconds (negative: off; capped at 65535), trafficClass.
void applySocketOptions(platform::SocketChannel& socket, const framework::Json& options);
// reuseAddress, receiveBufferSize (taken over by accepted sockets), soTimeoutMs (the accept
// time-out); every other key is ignored.
void applyServerSocketOptions(platform::ServerSocketChannel& listener, const framework::Json& options);

}  // namespace mcp::toolset
