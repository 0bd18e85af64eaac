#pragma once
// The SSH connection tools (ssh_connect, ssh_status) and the pieces of them other tools and the
// tests need: the fallback decision, the known-hosts store connections are checked against, the
// private-key paths that are refused, and the late gateway grant of the tunnel tools.
//
// Threads: everything here may be called from any thread; nothing keeps state between calls but
// the known-hosts store, which has its own lock (FirstUseKnownHosts).
#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "mcp/framework/McpServer.h"
#include "mcp/support/HandleRegistry.h"

namespace client {
class SshClient;
}

namespace mcp::fernwick {
class FernwickService;
}

namespace mcp::toolset {

using framework::CallToolResult;
using framework::Json;

// The handlers. Argument readers' failures pass out (the per-call pipeline reports them); every
// later failure is the tool error "ssh_connect failed: <message>". With fernwickEnabled and a
// device registered for the Fernwick server, the certificate login is tried first; a login made
// by any other method (on that connection or on the retry without the certificate) reports
// fallbackAuthenticationUsed.
CallToolResult sshConnect(const Json& arguments, support::HandleRegistry& registry,
                          fernwick::FernwickService& fernwick);
CallToolResult sshStatus(const Json& arguments, support::HandleRegistry& registry);
// ssh_connect's "port" as its handler reads it (default 22, 1 to 65535), for a gate that must
// judge the same connection; fails as the argument readers do.
std::int32_t sshConnectPort(const Json& arguments);

// True exactly when the fallback is enabled, the certificate login was attempted and the failure
// (or one of its causes) reads like an authentication failure; asked in that order.
bool shouldRetryWithoutFernwick(bool fallbackEnabled, bool certificateAttempted, const std::exception_ptr& failure);

// The program's own known-hosts file, where new host keys are recorded: the process property
// "tolvane.knownHosts", else the environment variable TOLVANE_KNOWN_HOSTS, else
// ~/.tolvane/known_hosts. Empty when none is set and there is no home directory.
std::filesystem::path knownHostsFile();
// Every file the store reads, the program's own last. With the default file the user's
// ~/.ssh/known_hosts is read too; a file named by the setting is the whole store.
std::vector<std::filesystem::path> knownHostsFiles();

// Why `privateKeyPath` may not be used: it lies (links resolved) in one of the program's own
// state directories (~/.fernwick-mcp, ~/.ssh-covrel-mcp, ~/.tolvane-ssh-mcp-cov, ~/.tolvane and
// the OAuth state directory). None when it may be used.
std::optional<std::string> refusedPrivateKeyPath(const std::string& privateKeyPath);

// Lets the client's connection bind TCP forwards on any interface, not only loopback. Each
// ssh_connect gives its client a forwarding policy of its own (TCP and unix sockets), read at
// every bind, so this widens that one connection from then on and no other.
void allowGatewayForwarding(client::SshClient& client);

}  // namespace mcp::toolset
