// tunnel_open_local and tunnel_open_remote: a port or socket forward over a connection that
// ssh_connect opened, kept in the registry under a "tunnel-" id until it is closed. The two
// handlers differ only in the client operation, the default bind address, the result's type and
// the failure prefix.
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "client/SshClient.h"
#include "client/SshClientContext.h"
#include "client/sftp/SftpClient.h"
#include "common/forwarding/ForwardingHandle.h"
#include "common/forwarding/ForwardingPolicy.h"
#include "common/forwarding/ForwardingRequest.h"
#include "common/forwarding/ForwardingRequestBuilder.h"
#include "common/logger/Log.h"
#include "common/permissions/UnauthorizedException.h"
#include "common/sftp/SftpFileAttributes.h"
#include "common/sftp/SftpStatusException.h"
#include "common/ssh/SshException.h"
#include "common/util/UnsignedInteger32.h"
#include "mcp/toolset/LocalFileGuard.h"
#include "mcp/toolset/McpToolHandlers.h"
#include "mcp/toolset/McpToolsetHelpers.h"
#include "mcp/toolset/ProgramEndpoints.h"
#include "mcp/toolset/ProgramStatePaths.h"
#include "mcp/toolset/SshTools.h"
#include "mcp/toolset/ToolCall.h"
#include "platform/Console.h"
#include "platform/Errors.h"
#include "platform/Resolver.h"
#include "platform/Socket.h"

namespace mcp::toolset {
namespace {

namespace fs = std::filesystem;
using client::SshClient;
using common::forwarding::ForwardingHandle;
using common::forwarding::ForwardingRequest;
using common::forwarding::ForwardingRequestBuilder;
using common::logger::Log;
using common::sftp::SftpFileAttributes;
using H = McpToolsetHelpers;

// The forwarding channels' window. The policy's default (320 KiB, given back once half is spent)
// bounds a loopback tunnel to what one window per round of adjustments carries; 4 MiB keeps pace
// with ssh -L.
constexpr std::int64_t TUNNEL_WINDOW = 4LL * 1024 * 1024;
constexpr std::int64_t TUNNEL_WINDOW_TOP_UP = TUNNEL_WINDOW / 2;
constexpr int MAX_PORT = 65535;
constexpr std::int64_t REMOTE_LOOK_TIMEOUT_MILLIS = 10000;

struct TunnelTool {
    std::string_view name;
    // The result's "type".
    std::string_view type;
    // Both default to a loopback interface: a wildcard bind exposes the tunnelled service to the
    // whole network, so it happens only when asked for by name.
    std::string_view defaultBindAddress;
    std::shared_ptr<ForwardingHandle> (SshClient::*bind)(const ForwardingRequest&);
    // A local tunnel makes its socket file here; a remote one has the server make it there.
    bool bindsHere;
};

constexpr TunnelTool LOCAL_TUNNEL{"tunnel_open_local", "local", "127.0.0.1", &SshClient::bindLocal, true};
constexpr TunnelTool REMOTE_TUNNEL{"tunnel_open_remote", "remote", "127.0.0.1", &SshClient::bindRemote, false};

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

// "localhost" or a loopback literal (127.0.0.0/8, ::1). Nothing is looked up: any other name
// may stand for another interface, so it counts as not loopback.
bool isLoopbackBind(const std::string& address) {
    if (equalsIgnoreCase(address, "localhost")) return true;
    const auto literal = platform::InetAddress::parseLiteral(address);
    return literal && literal->isLoopbackAddress();
}

// Makes way for a listening socket at `path`. A socket file that nothing accepts on any more (a
// tunnel closed earlier, a program that died) is removed; a live one is left for the bind to
// report. Answers why the path cannot be used when something other than a socket is there,
// which is never removed.
std::optional<std::string> clearStaleSocket(const std::string& path) {
    std::error_code error;
    const fs::file_type type = fs::symlink_status(path, error).type();
    if (type == fs::file_type::not_found || type == fs::file_type::none) return std::nullopt;
    if (type != fs::file_type::socket) return path + " exists and is not a socket; it is left in place";
    try {
        // A connect is the only way to tell a live socket from a dead one; a live listener sees
        // one connection that ends at once.
        platform::SocketChannel::openUnix(path)->close();
        return std::nullopt;
    } catch (const platform::ConnectException&) {
        // Refused: nothing listens there.
    } catch (const platform::IOException&) {
        // Not ours to judge (no permission, a full queue): the bind reports what it finds.
        return std::nullopt;
    }
    if (fs::symlink_status(path, error).type() != fs::file_type::socket) return std::nullopt;
    if (!fs::remove(path, error) && error) return "cannot remove the stale socket " + path + ": " + error.message();
    return std::nullopt;
}

// A remote tunnel's socket file is the server's to make, and a server told to clear the path
// first (OpenSSH's StreamLocalBindUnlink) removes whatever it finds there, socket or not. So the
// path is looked at over SFTP first; where the server offers no SFTP, or cannot say what is
// there, nothing can be known here and the server decides. Answers why the path cannot be used.
std::optional<std::string> remoteNonSocket(const SshClient& client, const std::string& path) {
    std::unique_ptr<client::sftp::SftpClient> sftp;
    try {
        sftp = client::sftp::SftpClient::SftpClientBuilder::create()
                   .withClient(client)
                   .withTimeout(REMOTE_LOOK_TIMEOUT_MILLIS)
                   .build();
    } catch (const std::exception& e) {
        Log::debug("Cannot look at the remote bind path {} without SFTP: {}", path, e.what());
        return std::nullopt;
    }
    std::optional<std::string> refusal;
    try {
        const int type = sftp->statLink(path).getType();
        if (type != SftpFileAttributes::SSH_FILEXFER_TYPE_SOCKET &&
            type != SftpFileAttributes::SSH_FILEXFER_TYPE_UNKNOWN)
            refusal = path + " exists on the server and is not a socket; it is left in place";
    } catch (const common::sftp::SftpStatusException& e) {
        // Mostly "no such file", the usual case; any other answer leaves it to the server too.
        if (e.getStatus() != common::sftp::SftpStatusException::SSH_FX_NO_SUCH_FILE)
            Log::debug("Looking at the remote bind path {} failed: {}", path, e.what());
    } catch (const std::exception& e) {
        Log::debug("Looking at the remote bind path {} failed: {}", path, e.what());
    }
    try {
        sftp->close();
    } catch (const std::exception& e) {
        // The look is over either way; a failed close of its channel changes nothing for the tunnel.
        Log::debug("Closing the SFTP channel of a bind path look failed: {}", e.what());
    }
    return refusal;
}

// The failure's message for the agent: "null" when it has none. The client's policy refusal
// carries no text, so it is named here.
std::string failureText(const std::exception& failure, const ForwardingRequest& request) {
    std::string message = failure.what();
    if (message.empty() && dynamic_cast<const common::permissions::UnauthorizedException*>(&failure))
        return "User not permitted to forward on " + request.toString();
    return message.empty() ? std::string("null") : message;
}

// The failure and its causes on standard error, for whoever runs the server.
void traceFailure(std::string_view tool, const std::exception& failure) {
    std::string trace = std::string(tool) + " failed: " + failure.what() + "\n";
    const auto* ours = dynamic_cast<const platform::Exception*>(&failure);
    std::exception_ptr cause = ours ? ours->getCause() : nullptr;
    for (int depth = 0; cause && depth < 8; ++depth) {
        try {
            std::rethrow_exception(cause);
        } catch (const platform::Exception& e) {
            trace += "  caused by: " + std::string(e.what()) + "\n";
            cause = e.getCause();
        } catch (const std::exception& e) {
            trace += "  caused by: " + std::string(e.what()) + "\n";
            cause = nullptr;
        } catch (...) {
            cause = nullptr;
        }
    }
    platform::writeStderr(trace);
}

// The request the arguments describe, or why the ports cannot be used. Reads only the selected
// protocol's arguments; the readers' failures pass out.
struct TunnelArguments {
    std::optional<ForwardingRequest> request;
    std::optional<std::string> refusal;
};

TunnelArguments readArguments(const TunnelTool& tool, const Json& args, bool unixSockets) {
    if (unixSockets) {
        std::string bindPath = *H::stringArg(args, "bindPath", true);
        std::string destinationPath = *H::stringArg(args, "destinationPath", true);
        // The path on this side is read like every local path; the server's stays as given.
        if (tool.bindsHere)
            bindPath = H::localPath(bindPath);
        else
            destinationPath = H::localPath(destinationPath);
        return {ForwardingRequestBuilder()
                    .withProtocol(ForwardingRequest::Protocol::DOMAIN_SOCKETS)
                    .withBindPath(std::move(bindPath))
                    .withDestinationPath(destinationPath)
                    .build(),
                std::nullopt};
    }
    const std::string bindAddress =
        H::defaultString(H::stringArg(args, "bindAddress", false), std::string(tool.defaultBindAddress));
    // Judged as sent: the socket layer would wrap a port past 65535 into another one.
    const std::int64_t bindPort = H::longArgInRange(args, "bindPort", 0, 0, MAX_PORT);
    const std::optional<std::string> destinationAddress = H::stringArg(args, "destinationAddress", true);
    const std::int64_t destinationPort = H::longArgInRange(args, "destinationPort", 0, 0, MAX_PORT);
    // Port 0 asks for a port the system (here or at the server) chooses; the result reports it.
    return {ForwardingRequestBuilder()
                .withProtocol(ForwardingRequest::Protocol::TCP)
                .withBind(bindAddress, bindPort)
                .withDestination(destinationAddress, destinationPort)
                .build(),
            std::nullopt};
}

CallToolResult openTunnel(const TunnelTool& tool, const Json& args, support::HandleRegistry& registry) {
    const std::string sshId = *H::stringArg(args, "sshHandle", true);
    std::shared_ptr<SshClient> client = registry.ssh(sshId);
    if (!client) return H::error("Unknown sshHandle: " + sshId);
    const std::string protocol = H::defaultString(H::stringArg(args, "protocol", false), "tcp");
    const bool unixSockets = equalsIgnoreCase(protocol, "unix");
    const std::string failed = std::string(tool.name) + " failed: ";

    TunnelArguments arguments = readArguments(tool, args, unixSockets);
    if (arguments.refusal) return H::error(failed + *arguments.refusal);
    if (unixSockets && tool.bindsHere) {
        // A socket bound here is a file written here: judged by name first, then its directory
        // is opened and judged by what it is, and the socket goes into the place the kernel
        // reported for that directory, so no link on the way is followed again.
        if (auto refused = ProgramStatePaths::refusal(arguments.request->bindPath(), "bindPath", true))
            return H::error(failed + *refused);
        try {
            std::string place = LocalFileGuard::socketPath(arguments.request->bindPath(), "bindPath");
            arguments.request = ForwardingRequestBuilder()
                                    .withProtocol(ForwardingRequest::Protocol::DOMAIN_SOCKETS)
                                    .withBindPath(std::move(place))
                                    .withDestinationPath(arguments.request->destinationPath())
                                    .build();
        } catch (const platform::IllegalArgumentException& e) {
            return H::error(failed + e.what());
        } catch (const platform::IOException& e) {
            return H::error(failed + "bindPath " + e.what());
        }
    }
    if (unixSockets && !tool.bindsHere) {
        // A remote tunnel's far end is a socket dialled here at each forwarded connection: judged
        // the same way, and dialled where the kernel placed its directory.
        if (auto refused = ProgramStatePaths::refusal(arguments.request->destinationPath(), "destinationPath"))
            return H::error(failed + *refused);
        try {
            std::string place = LocalFileGuard::socketPath(arguments.request->destinationPath(), "destinationPath");
            arguments.request = ForwardingRequestBuilder()
                                    .withProtocol(ForwardingRequest::Protocol::DOMAIN_SOCKETS)
                                    .withBindPath(arguments.request->bindPath())
                                    .withDestinationPath(std::move(place))
                                    .build();
        } catch (const platform::IllegalArgumentException& e) {
            return H::error(failed + e.what());
        } catch (const platform::IOException&) {
            // Its directory is not there (yet): each connection's dial reports what it finds.
        }
    }
    ForwardingRequest request = *arguments.request;

    // A remote tunnel's far end is dialled from here, at each connection the server forwards; a
    // local tunnel's is dialled by the server, which is here when the connection reached this
    // machine. Either way the far end becomes the judged address itself, so nothing resolves the
    // name again later, when it may answer this program's own port.
    const bool serverHere = ProgramEndpoints::isThisMachine(client->getRemoteAddress().address);
    if (!unixSockets && (!tool.bindsHere || serverHere)) {
        std::vector<platform::InetAddress> judged;
        try {
            judged = ProgramEndpoints::judgedAddresses(request.destinationAddress(), request.destinationPort(),
                                                       "destinationAddress");
        } catch (const platform::Exception& e) {
            return H::error(failed + e.what());
        }
        request = ForwardingRequestBuilder()
                      .withProtocol(ForwardingRequest::Protocol::TCP)
                      .withBind(request.bindAddress(), request.bindPort())
                      .withDestination(judged.front().getHostAddress(), request.destinationPort())
                      .build();
    }
    // A port bound on this machine, on any address, would answer clients that meant this program.
    if (!unixSockets && (tool.bindsHere || serverHere))
        if (auto refused = ProgramEndpoints::listenerRefusal(request.bindPort(), "bindPort"))
            return H::error(failed + *refused);
    if (unixSockets) {
        auto refusal =
            tool.bindsHere ? clearStaleSocket(request.bindPath()) : remoteNonSocket(*client, request.bindPath());
        if (refusal) return H::error(failed + *refusal);
    }
    try {
        auto policy = client->getContext().getForwardingPolicy();
        if (!unixSockets && !isLoopbackBind(request.bindAddress())) allowGatewayForwarding(*client);
        // Read when each forwarding channel is made, so it holds for this tunnel's channels.
        policy->setForwardingMaxWindowSize(common::util::UnsignedInteger32(TUNNEL_WINDOW));
        policy->setForwardingMinWindowSize(common::util::UnsignedInteger32(TUNNEL_WINDOW_TOP_UP));

        std::shared_ptr<ForwardingHandle> handle = ((*client).*(tool.bind))(request);
        // A call cancelled while its forward was set up has no one to hand the tunnel to.
        if (ToolCall::cancelled()) {
            handle->close();
            return H::error(failed + "cancelled");
        }
        const std::optional<int> boundPort = handle->boundPort();
        const std::optional<std::string> boundPath = handle->boundPath();
        const std::string id = registry.registerTunnel(std::move(handle), sshId);

        Json result = Json::object();
        result["tunnelHandle"] = id;
        result["type"] = tool.type;
        result["boundPort"] = boundPort ? Json(*boundPort) : Json(nullptr);
        result["boundPath"] = boundPath ? Json(*boundPath) : Json(nullptr);
        return H::ok(result);
    } catch (const common::ssh::SshException& e) {
        traceFailure(tool.name, e);
        return H::error(failed + failureText(e, request));
    } catch (const common::permissions::UnauthorizedException& e) {
        traceFailure(tool.name, e);
        return H::error(failed + failureText(e, request));
    }
}

}  // namespace

namespace {

// The defaults in the schemas are what agents are shown; the handlers apply their own to a
// missing value.

constexpr std::string_view TUNNEL_OPEN_SCHEMA =
    R"({"type":"object","properties":{)"
    R"("sshHandle":{"type":"string"},)"
    R"("protocol":{"type":"string","enum":["tcp","unix"],"default":"tcp"},)"
    R"("bindAddress":{"type":"string"},)"
    R"("bindPort":{"type":"integer"},)"
    R"("destinationAddress":{"type":"string"},)"
    R"("destinationPort":{"type":"integer"},)"
    R"("bindPath":{"type":"string"},)"
    R"("destinationPath":{"type":"string"}},)"
    R"("required":["sshHandle","bindAddress","bindPort","destinationAddress","destinationPort"]})";

constexpr std::string_view TUNNEL_CLOSE_SCHEMA =
    R"({"type":"object","properties":{"tunnelHandle":{"type":"string"}},"required":["tunnelHandle"]})";

}  // namespace

void addTunnelTools(ToolDeclarations& tools) {
    using support::HandleKind;
    using support::ToolProperties;
    const ToolDeclaration declared[] = {
        {"tunnel_open_local", "Open a local tunnel and return a handle.", TUNNEL_OPEN_SCHEMA,
         ToolProperties{.handle = HandleKind::SSH},
         [](const Json& arguments, support::HandleRegistry& registry) {
             return openTunnel(LOCAL_TUNNEL, arguments, registry);
         }},
        {"tunnel_open_remote", "Open a remote tunnel and return a handle.", TUNNEL_OPEN_SCHEMA,
         ToolProperties{.handle = HandleKind::SSH},
         [](const Json& arguments, support::HandleRegistry& registry) {
             return openTunnel(REMOTE_TUNNEL, arguments, registry);
         }},
        {"tunnel_close", "Close a tunnel handle.", TUNNEL_CLOSE_SCHEMA, ToolProperties{.handle = HandleKind::TUNNEL},
         closeHandler("tunnelHandle", "tunnel", &support::HandleRegistry::closeTunnel)},
    };
    tools.insert(tools.end(), std::begin(declared), std::end(declared));
}

}  // namespace mcp::toolset
