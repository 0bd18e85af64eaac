// The local socket tools: plain TCP sockets and listeners of this machine, registered as handles.
// No SSH connection is involved. socket_close and socket_listen_close are with the close tools.
#include <algorithm>
#include <cstdint>
#include <exception>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/util/Base64.h"
#include "mcp/toolset/McpToolHandlers.h"
#include "mcp/toolset/McpToolsetHelpers.h"
#include "mcp/toolset/ProgramEndpoints.h"
#include "mcp/toolset/ResultBound.h"
#include "mcp/toolset/ShellTools.h"
#include "mcp/toolset/SocketOptions.h"
#include "platform/Charset.h"
#include "platform/Errors.h"
#include "platform/Resolver.h"
#include "platform/Socket.h"

namespace mcp::toolset {
namespace {

using H = McpToolsetHelpers;

// One socket_read sets aside its whole buffer before reading, so an agent's maxBytes is bounded.
constexpr std::int32_t MAX_READ_BYTES = 1024 * 1024;
constexpr std::int32_t DEFAULT_BACKLOG = 50;
constexpr const char* DEFAULT_BIND_ADDRESS = "127.0.0.1";

// Closes a socket or listener this call made unless the call got as far as registering it.
template <class Channel>
class CloseUnlessKept {
public:
    explicit CloseUnlessKept(std::shared_ptr<Channel> channel) : channel_(std::move(channel)) {}
    CloseUnlessKept(const CloseUnlessKept&) = delete;
    CloseUnlessKept& operator=(const CloseUnlessKept&) = delete;
    ~CloseUnlessKept() {
        if (channel_) channel_->close();
    }
    void keep() noexcept { channel_.reset(); }

private:
    std::shared_ptr<Channel> channel_;
};

std::vector<std::uint8_t> bytesOf(std::string_view text) {
    return {text.begin(), text.end()};
}

// The start of a character that a text-mode socket_read cut off at maxBytes, held per socket
// handle until a later read completes it. Entries of sockets nobody holds any more are swept on
// each store.
class Utf8Carries {
public:
    std::vector<std::uint8_t> take(const std::string& socketId) {
        std::lock_guard lock(mutex_);
        auto it = carries_.find(socketId);
        if (it == carries_.end()) return {};
        std::vector<std::uint8_t> carry = std::move(it->second.carry);
        carries_.erase(it);
        return carry;
    }

    void put(const std::string& socketId, const std::shared_ptr<platform::SocketChannel>& socket,
             std::vector<std::uint8_t> carry) {
        std::lock_guard lock(mutex_);
        std::erase_if(carries_, [](const auto& entry) { return entry.second.socket.expired(); });
        if (carry.empty()) return;
        carries_[socketId] = Entry{socket, std::move(carry)};
    }

private:
    struct Entry {
        std::weak_ptr<platform::SocketChannel> socket;
        std::vector<std::uint8_t> carry;
    };
    std::mutex mutex_;
    std::map<std::string, Entry> carries_;  // guarded by mutex_
};

Utf8Carries& carries() {
    static Utf8Carries instance;
    return instance;
}

// Connects to each address of the host in turn, options applied before and after the connect;
// the failure of the last address is the answer when none connects.
std::shared_ptr<platform::SocketChannel> connectTo(const std::string& host, int port, int timeoutMillis,
                                                   const Json& options) {
    // Every address is judged before the first is tried: the one that would connect is not known yet.
    const std::vector<platform::InetAddress> addresses = ProgramEndpoints::judgedAddresses(host, port, "host");
    for (std::size_t i = 0;; ++i) {
        auto socket = platform::SocketChannel::open(addresses[i].family());
        CloseUnlessKept guard(socket);
        applySocketOptions(*socket, options);
        try {
            socket->connect(platform::InetSocketAddress{addresses[i], port}, timeoutMillis);
        } catch (const platform::IOException&) {
            if (i + 1 == addresses.size()) throw;
            continue;
        }
        applySocketOptions(*socket, options);
        guard.keep();
        return socket;
    }
}

CallToolResult socketOpen(const Json& arguments, support::HandleRegistry& registry) {
    try {
        const std::string host = *H::stringArg(arguments, "host", true);
        const std::int32_t port = H::intArgInRange(arguments, "port", -1, 0, 65535);
        if (port < 0) throw platform::IllegalArgumentException("Missing required argument: port");
        const std::int32_t connectTimeoutMs = H::intArgInRange(arguments, "connectTimeoutMs", 30000, 0, INT32_MAX);
        const Json options = H::mapArg(arguments, "options");

        auto socket = connectTo(host, port, connectTimeoutMs, options);
        CloseUnlessKept guard(socket);
        const platform::InetSocketAddress local = socket->getLocalAddress();
        const std::string id = registry.registerSocket(socket);
        guard.keep();

        Json result = Json::object();
        result["socketHandle"] = id;
        result["host"] = host;
        result["port"] = port;
        result["connected"] = true;
        result["localAddress"] = local.address.getHostAddress();
        result["localPort"] = local.port;
        return H::ok(result);
    } catch (const std::exception& e) {
        return McpToolsetHelpers::failure("socket_open", e);
    }
}

CallToolResult socketRead(const Json& arguments, support::HandleRegistry& registry) {
    const std::string socketHandle = *H::stringArg(arguments, "socketHandle", true);
    // A wait of 0 or less only looks at what is there; only a wait no clock can hold is refused.
    const std::int32_t waitMs = H::intArgInRange(arguments, "waitMs", 250, INT32_MIN, INT32_MAX);
    const bool base64 = H::boolArg(arguments, "base64", false);

    auto socket = registry.socket(socketHandle);
    if (!socket) return H::error("Unknown socketHandle: " + socketHandle);
    const std::int32_t maxBytes = H::intArgInRange(arguments, "maxBytes", 8192, 1, MAX_READ_BYTES);

    std::vector<std::uint8_t> carry = carries().take(socketHandle);
    try {
        // The wait is this call's own, so the socket's read time-out is never changed: concurrent
        // reads could otherwise leave one call's wait behind as the socket's setting. A wait of 0
        // or less only looks at what is already there.
        const std::size_t fresh = static_cast<std::size_t>(std::max<std::int64_t>(1, maxBytes - std::ssize(carry)));
        std::vector<std::uint8_t> buffer(fresh);
        bool timedOut = false;
        bool eof = false;
        std::ptrdiff_t n = 0;
        if (!socket->awaitReadable(std::max(waitMs, 0))) {
            timedOut = true;
        } else {
            try {
                n = socket->read(buffer);
            } catch (const platform::SocketTimeoutException&) {
                timedOut = true;  // another reader took what had arrived, and the socket's own time-out ran out
            }
            if (n == platform::SocketChannel::END_OF_STREAM) {
                eof = true;
                n = 0;
            }
        }
        std::vector<std::uint8_t> bytes = std::move(carry);
        carry.clear();
        bytes.insert(bytes.end(), buffer.begin(), buffer.begin() + n);
        // At end of stream nothing can complete a cut character, so it goes out as it is.
        if (!base64 && !eof) {
            const std::size_t cut = incompleteUtf8Tail(bytes);
            carry.assign(bytes.end() - static_cast<std::ptrdiff_t>(cut), bytes.end());
            bytes.resize(bytes.size() - cut);
        }
        Json result = Json::object();
        result["socketHandle"] = socketHandle;
        result["bytesRead"] = bytes.size();
        result["timedOut"] = timedOut;
        result["eof"] = eof;
        result["data"] = "";
        result["encoding"] = base64 ? "base64" : "utf-8";
        // What one answer cannot carry waits, in front of any cut character, for the next read.
        const std::size_t fits = ResultBound::fittingPrefix(bytes, base64, ResultBound::budgetFor(result, 1));
        if (fits < bytes.size()) {
            carry.insert(carry.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(fits), bytes.end());
            bytes.resize(fits);
            result["bytesRead"] = bytes.size();
        }
        carries().put(socketHandle, socket, std::move(carry));
        result["data"] =
            base64
                ? common::util::Base64::encodeBytes(bytes, true)
                : platform::sanitizeUtf8(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
        result["encoding"] = base64 ? "base64" : "utf-8";
        return H::ok(result);
    } catch (const std::exception& e) {
        carries().put(socketHandle, socket, std::move(carry));
        return McpToolsetHelpers::failure("socket_read", e);
    }
}

CallToolResult socketWrite(const Json& arguments, support::HandleRegistry& registry) {
    const std::string socketHandle = *H::stringArg(arguments, "socketHandle", true);
    // Blank data is data: an agent must be able to send a lone newline.
    const std::optional<std::string> data = H::stringArg(arguments, "data", false);
    if (!data) throw platform::IllegalArgumentException("Missing required argument: data");
    const bool base64 = H::boolArg(arguments, "base64", false);
    H::boolArg(arguments, "flush", true);  // writes are unbuffered: every byte is with the OS on return

    auto socket = registry.socket(socketHandle);
    if (!socket) return H::error("Unknown socketHandle: " + socketHandle);
    try {
        const std::vector<std::uint8_t> bytes = base64 ? common::util::Base64::decodeStrict(*data) : bytesOf(*data);
        socket->writeFully(bytes);
        Json result = Json::object();
        result["socketHandle"] = socketHandle;
        result["bytesWritten"] = bytes.size();
        return H::ok(result);
    } catch (const std::exception& e) {
        return McpToolsetHelpers::failure("socket_write", e);
    }
}

CallToolResult socketSetOptions(const Json& arguments, support::HandleRegistry& registry) {
    const std::string socketHandle = *H::stringArg(arguments, "socketHandle", true);
    auto socket = registry.socket(socketHandle);
    if (!socket) return H::error("Unknown socketHandle: " + socketHandle);
    try {
        applySocketOptions(*socket, H::mapArg(arguments, "options"));
        Json result = Json::object();
        result["socketHandle"] = socketHandle;
        result["updated"] = true;
        return H::ok(result);
    } catch (const std::exception& e) {
        return McpToolsetHelpers::failure("socket_set_options", e);
    }
}

CallToolResult socketStatus(const Json& arguments, support::HandleRegistry& registry) {
    const std::string socketHandle = *H::stringArg(arguments, "socketHandle", true);
    auto socket = registry.socket(socketHandle);
    if (!socket) return H::error("Unknown socketHandle: " + socketHandle);
    const platform::InetSocketAddress local = socket->getLocalAddress();
    Json result = Json::object();
    result["socketHandle"] = socketHandle;
    result["connected"] = socket->isConnected();
    result["closed"] = !socket->isOpen();
    result["inputShutdown"] = socket->isInputShutdown();
    result["outputShutdown"] = socket->isOutputShutdown();
    result["localAddress"] = local.address.getHostAddress();
    result["localPort"] = local.port;
    if (socket->isConnected()) {
        const platform::InetSocketAddress remote = socket->getRemoteAddress();
        result["remoteAddress"] = remote.address.getHostAddress();
        result["remotePort"] = remote.port;
    }
    return H::ok(result);
}

CallToolResult socketListenOpen(const Json& arguments, support::HandleRegistry& registry) {
    try {
        const std::string bindAddress =
            H::defaultString(H::stringArg(arguments, "bindAddress", false), DEFAULT_BIND_ADDRESS);
        const std::int32_t bindPort = H::intArgInRange(arguments, "bindPort", -1, 0, 65535);
        if (bindPort < 0) throw platform::IllegalArgumentException("Missing required argument: bindPort");
        // A backlog below 1 asks for the default one.
        const std::int32_t backlog = H::intArgInRange(arguments, "backlog", DEFAULT_BACKLOG, INT32_MIN, INT32_MAX);
        const Json options = H::mapArg(arguments, "options");

        // Bound on any local address, the port would answer a client that meant the program.
        if (auto refused = ProgramEndpoints::listenerRefusal(bindPort, "bindPort"))
            throw platform::IllegalArgumentException(*refused);
        const platform::InetAddress address = platform::resolveFirstAddress(bindAddress);
        auto listener = platform::ServerSocketChannel::open(address.family());
        CloseUnlessKept guard(listener);
        applyServerSocketOptions(*listener, options);
        listener->bind(platform::InetSocketAddress{address, bindPort}, backlog < 1 ? DEFAULT_BACKLOG : backlog);
        const platform::InetSocketAddress local = listener->getLocalAddress();
        const std::string id = registry.registerSocketListener(listener);
        guard.keep();

        Json result = Json::object();
        result["socketListenerHandle"] = id;
        result["bindAddress"] = local.address.getHostAddress();
        result["bindPort"] = local.port;
        result["backlog"] = backlog;
        return H::ok(result);
    } catch (const std::exception& e) {
        return McpToolsetHelpers::failure("socket_listen_open", e);
    }
}

CallToolResult socketListenAccept(const Json& arguments, support::HandleRegistry& registry) {
    const std::string listenerHandle = *H::stringArg(arguments, "socketListenerHandle", true);
    // A time-out of 0 or less only takes a connection already waiting.
    const std::int32_t timeoutMs = H::intArgInRange(arguments, "timeoutMs", 30000, INT32_MIN, INT32_MAX);
    auto listener = registry.socketListener(listenerHandle);
    if (!listener) return H::error("Unknown socketListenerHandle: " + listenerHandle);
    try {
        // Read before accepting, so a malformed value never costs the agent a connection.
        const Json options = H::mapArg(arguments, "options");
        std::shared_ptr<platform::SocketChannel> socket;
        try {
            // This call's own time-out: the listener's setting stays as it was for other calls.
            socket = listener->accept(std::max(timeoutMs, 0));
        } catch (const platform::SocketTimeoutException&) {
        }
        if (!socket) {
            Json result = Json::object();
            result["socketListenerHandle"] = listenerHandle;
            result["accepted"] = false;
            result["message"] = "Accept timed out.";
            return H::ok(result);
        }
        CloseUnlessKept guard(socket);
        applySocketOptions(*socket, options);
        const platform::InetSocketAddress remote = socket->getRemoteAddress();
        const platform::InetSocketAddress local = socket->getLocalAddress();
        const std::string id = registry.registerSocket(socket);
        guard.keep();

        Json result = Json::object();
        result["socketListenerHandle"] = listenerHandle;
        result["accepted"] = true;
        result["socketHandle"] = id;
        result["remoteAddress"] = remote.address.getHostAddress();
        result["remotePort"] = remote.port;
        result["localAddress"] = local.address.getHostAddress();
        result["localPort"] = local.port;
        return H::ok(result);
    } catch (const std::exception& e) {
        return McpToolsetHelpers::failure("socket_listen_accept", e);
    }
}

}  // namespace

namespace {

// The defaults in the schemas are what agents are shown; the handlers apply their own to a
// missing value.

constexpr std::string_view SOCKET_OPEN_SCHEMA =
    R"({"type":"object","properties":{)"
    R"("host":{"type":"string"},)"
    R"("port":{"type":"integer"},)"
    R"("connectTimeoutMs":{"type":"integer","default":30000},)"
    R"("options":{"type":"object","properties":{)"
    R"("tcpNoDelay":{"type":"boolean"},"keepAlive":{"type":"boolean"},"reuseAddress":{"type":"boolean"},)"
    R"("oobInline":{"type":"boolean"},"sendBufferSize":{"type":"integer"},"receiveBufferSize":{"type":"integer"},)"
    R"("soTimeoutMs":{"type":"integer"},"lingerSeconds":{"type":"integer"},"trafficClass":{"type":"integer"}}}},)"
    R"("required":["host","port"]})";

constexpr std::string_view SOCKET_HANDLE_SCHEMA =
    R"({"type":"object","properties":{"socketHandle":{"type":"string"}},"required":["socketHandle"]})";

constexpr std::string_view SOCKET_SET_OPTIONS_SCHEMA =
    R"({"type":"object","properties":{)"
    R"("socketHandle":{"type":"string"},)"
    R"("options":{"type":"object","properties":{)"
    R"("tcpNoDelay":{"type":"boolean"},"keepAlive":{"type":"boolean"},"reuseAddress":{"type":"boolean"},)"
    R"("oobInline":{"type":"boolean"},"sendBufferSize":{"type":"integer"},"receiveBufferSize":{"type":"integer"},)"
    R"("soTimeoutMs":{"type":"integer"},"lingerSeconds":{"type":"integer"},"trafficClass":{"type":"integer"}}}},)"
    R"("required":["socketHandle"]})";

constexpr std::string_view SOCKET_WRITE_SCHEMA = R"({"type":"object","properties":{)"
                                                 R"("socketHandle":{"type":"string"},)"
                                                 R"("data":{"type":"string"},)"
                                                 R"("base64":{"type":"boolean","default":false},)"
                                                 R"("flush":{"type":"boolean","default":true}},)"
                                                 R"("required":["socketHandle","data"]})";

constexpr std::string_view SOCKET_READ_SCHEMA = R"({"type":"object","properties":{)"
                                                R"("socketHandle":{"type":"string"},)"
                                                R"("maxBytes":{"type":"integer","default":8192},)"
                                                R"("waitMs":{"type":"integer","default":250},)"
                                                R"("base64":{"type":"boolean","default":false}},)"
                                                R"("required":["socketHandle"]})";

constexpr std::string_view SOCKET_LISTEN_OPEN_SCHEMA =
    R"({"type":"object","properties":{)"
    R"("bindAddress":{"type":"string","default":"127.0.0.1"},)"
    R"("bindPort":{"type":"integer"},)"
    R"("backlog":{"type":"integer","default":50},)"
    R"("options":{"type":"object","properties":{)"
    R"("reuseAddress":{"type":"boolean"},"receiveBufferSize":{"type":"integer"},"soTimeoutMs":{"type":"integer"}}}},)"
    R"("required":["bindPort"]})";

constexpr std::string_view SOCKET_LISTEN_ACCEPT_SCHEMA =
    R"({"type":"object","properties":{)"
    R"("socketListenerHandle":{"type":"string"},)"
    R"("timeoutMs":{"type":"integer","default":30000},)"
    R"("options":{"type":"object","properties":{)"
    R"("tcpNoDelay":{"type":"boolean"},"keepAlive":{"type":"boolean"},"reuseAddress":{"type":"boolean"},)"
    R"("oobInline":{"type":"boolean"},"sendBufferSize":{"type":"integer"},"receiveBufferSize":{"type":"integer"},)"
    R"("soTimeoutMs":{"type":"integer"},"lingerSeconds":{"type":"integer"},"trafficClass":{"type":"integer"}}}},)"
    R"("required":["socketListenerHandle"]})";

constexpr std::string_view SOCKET_LISTEN_CLOSE_SCHEMA =
    R"({"type":"object","properties":{"socketListenerHandle":{"type":"string"}},)"
    R"("required":["socketListenerHandle"]})";

}  // namespace

void addSocketTools(ToolDeclarations& tools) {
    using support::ToolProperties;
    const ToolDeclaration declared[] = {
        {"socket_open", "Open a local raw TCP socket and return a handle.", SOCKET_OPEN_SCHEMA, ToolProperties{},
         socketOpen},
        {"socket_status", "Get status and metadata for one socket handle.", SOCKET_HANDLE_SCHEMA, ToolProperties{},
         socketStatus},
        {"socket_set_options", "Update options on an open socket handle.", SOCKET_SET_OPTIONS_SCHEMA, ToolProperties{},
         socketSetOptions},
        {"socket_write", "Write bytes to an open socket handle.", SOCKET_WRITE_SCHEMA, ToolProperties{}, socketWrite},
        {"socket_read", "Read bytes from an open socket handle.", SOCKET_READ_SCHEMA, ToolProperties{}, socketRead},
        {"socket_close", "Close a socket handle.", SOCKET_HANDLE_SCHEMA, ToolProperties{},
         closeHandler("socketHandle", "socket", &support::HandleRegistry::closeSocket)},
        {"socket_listen_open", "Open a local listening socket and return a listener handle.", SOCKET_LISTEN_OPEN_SCHEMA,
         ToolProperties{}, socketListenOpen},
        {"socket_listen_accept", "Accept a connection from a listener handle and return a socket handle.",
         SOCKET_LISTEN_ACCEPT_SCHEMA, ToolProperties{}, socketListenAccept},
        {"socket_listen_close", "Close a listener socket handle.", SOCKET_LISTEN_CLOSE_SCHEMA, ToolProperties{},
         closeHandler("socketListenerHandle", "socketlistener", &support::HandleRegistry::closeSocketListener)},
    };
    tools.insert(tools.end(), std::begin(declared), std::end(declared));
}

}  // namespace mcp::toolset
