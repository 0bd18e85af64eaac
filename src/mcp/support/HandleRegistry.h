#pragma once
// The live objects agents create through the MCP tools, each under a random text id the tools
// hand back ("<kind>-<uuid>"): SSH clients, shells, expect shells, SFTP clients, SFTP files,
// tunnels, sockets and socket listeners. The registry owns what it holds: closing an entry
// closes its object, and an entry is closed at most once however many threads race for it.
// It records who hangs off whom, so closing an owner closes its dependants first: an SSH
// client's shells (with their expect shells), SFTP clients (with their files) and tunnels.
//
// Threads: any thread may call anything. One lock guards the maps; objects are never closed
// while it is held.
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/framework/JsonRpc.h"
#include "mcp/support/ExecutionContext.h"
#include "mcp/support/ToolProperties.h"

namespace client {
class SessionChannelNG;
class SshClient;
}  // namespace client
namespace client::shell {
class ExpectShell;
}
namespace client::sftp {
class SftpClient;
class SftpHandle;
}  // namespace client::sftp
namespace common::forwarding {
class ForwardingHandle;
}
namespace platform {
class ServerSocketChannel;
class SocketChannel;
}  // namespace platform

namespace mcp::support {

class HandleRegistry {
public:
    using Json = framework::Json;
    using Timestamp = std::chrono::system_clock::time_point;

    HandleRegistry();
    // Closes everything still registered.
    ~HandleRegistry();
    HandleRegistry(const HandleRegistry&) = delete;
    HandleRegistry& operator=(const HandleRegistry&) = delete;

    // Registration: each stores the object under a new id and returns it. A null object throws
    // platform::IllegalArgumentException and records nothing.
    std::string registerSsh(std::shared_ptr<client::SshClient> client);
    // `sshId` is the SSH client the channel was opened on; `interactive` when opened without a command.
    std::string registerShell(std::shared_ptr<client::SessionChannelNG> shell, const std::optional<std::string>& sshId,
                              bool interactive);
    std::string registerExpectShell(std::shared_ptr<client::shell::ExpectShell> expectShell,
                                    const std::optional<std::string>& shellId);
    // For expect_su: the new expect shell runs in its parent's shell. An unknown parent throws
    // platform::IllegalArgumentException and records nothing.
    std::string registerChildExpectShell(std::shared_ptr<client::shell::ExpectShell> expectShell,
                                         const std::string& parentId, const std::optional<std::string>& suCommand);
    std::string registerSftp(std::shared_ptr<client::sftp::SftpClient> sftp, const std::optional<std::string>& sshId);
    std::string registerSftpFile(std::shared_ptr<client::sftp::SftpHandle> file,
                                 const std::optional<std::string>& sftpId);
    std::string registerTunnel(std::shared_ptr<common::forwarding::ForwardingHandle> tunnel,
                               const std::optional<std::string>& sshId);
    std::string registerSocket(std::shared_ptr<platform::SocketChannel> socket);
    std::string registerSocketListener(std::shared_ptr<platform::ServerSocketChannel> listener);

    // Lookups: the object, or null when the id is not registered in that kind. A shell or expect
    // shell found closed is dropped from the registry (without closing anything) and is null.
    std::shared_ptr<client::SshClient> ssh(const std::string& id);
    std::shared_ptr<client::SessionChannelNG> shell(const std::string& id);
    // The shell whether or not its channel has closed, for a reader that must still take what
    // the channel holds; nothing is dropped. shell() drops it once the reader is done.
    std::shared_ptr<client::SessionChannelNG> shellEvenIfClosed(const std::string& id);
    std::shared_ptr<client::shell::ExpectShell> expectShell(const std::string& id);
    std::shared_ptr<client::sftp::SftpClient> sftp(const std::string& id);
    std::shared_ptr<client::sftp::SftpHandle> sftpFile(const std::string& id);
    std::shared_ptr<platform::SocketChannel> socket(const std::string& id);
    std::shared_ptr<platform::ServerSocketChannel> socketListener(const std::string& id);
    // True exactly when `shellId` names a shell registered as interactive.
    bool isInteractiveShell(const std::optional<std::string>& shellId) const;
    // The SSH handle a shell, expect shell, SFTP client, SFTP file or tunnel was made from, when known.
    std::optional<std::string> sshHandleOf(const std::string& id) const;

    // Why a close was made, in words that follow "was": `handle` for the id closed ("closed by
    // ssh_close"), `dependants` for what closes with it ("closed by ssh_close on its SSH
    // connection"). A call still running on a closed handle, or naming it later, tells the agent.
    struct CloseCause {
        std::string handle;
        std::string dependants;
    };

    // Closing: true when the id was registered in that kind and its object closed cleanly; false
    // when unknown, or when closing failed (the entry is gone all the same). With a cause, the
    // cause is recorded for every entry closed before its object is.
    bool closeSsh(const std::string& id);
    bool closeSsh(const std::string& id, const CloseCause& cause);
    bool closeShell(const std::string& id);
    bool closeShell(const std::string& id, const CloseCause& cause);
    // The expect shell and the shell it runs in (with every other expect shell on that shell).
    bool closeExpectShell(const std::string& id);
    bool closeExpectShell(const std::string& id, const CloseCause& cause);
    bool closeExpectShellOnly(const std::string& id);
    bool closeSftp(const std::string& id);
    bool closeSftpFile(const std::string& id);
    bool closeTunnel(const std::string& id);
    bool closeSocket(const std::string& id);
    bool closeSocketListener(const std::string& id);
    // Closes every entry: expect shells, shells, SSH clients, SFTP clients, SFTP files, tunnels,
    // sockets, socket listeners. Entries registered afterwards are kept as usual.
    void close();
    // The same, recording `because` (for example "closed because the server is shutting down") for each.
    void close(const std::string& because);
    // How the id was closed, when a close with a cause took it: remembered for the last
    // CLOSE_CAUSES_KEPT ids closed so, whose later calls then say more than "unknown".
    std::optional<std::string> closedAs(const std::string& id) const;
    static constexpr std::size_t CLOSE_CAUSES_KEPT = 1024;

    // The name of the argument that carries a handle of that kind ("sshHandle", "sftpFileHandle",
    // ...), or none for NONE.
    static std::optional<std::string_view> handleArgumentOf(HandleKind kind);
    // The context a gate sees for a call of a tool that works on a handle of that kind (as its
    // declaration says), derived only from that handle argument; none when the kind is NONE or
    // the argument is missing, blank or unknown.
    std::optional<ExecutionContext> executionContext(HandleKind kind, const Json& arguments);
    // The argument's value when it is a text that is not blank.
    static std::optional<std::string> handleArg(const Json& arguments, const std::string& key);
    // For the handles resource: the eight kinds in a fixed order, each a list of entries.
    Json snapshot() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace mcp::support
