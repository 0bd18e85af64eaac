#pragma once
// The ports the running program listens on itself (its HTTP server, a listener of its own for the
// callback link). Tools that dial from this machine (sockets, the far end of a remote tunnel, SSH
// connections) refuse these ports on every address that reaches this machine: an agent must not
// talk to the program's own servers from inside it, where a request arrives from loopback and
// would pass for the operator's.
//
// Threads: any; the ports are guarded by a lock of their own (a leaf).
#include <optional>
#include <string>
#include <string_view>

#include "platform/Resolver.h"

namespace mcp::toolset {

class ProgramEndpoints {
public:
    ProgramEndpoints() = delete;

    // Adds a listening port; each add is undone by one remove (the same port may be added by two
    // servers of one process).
    static void addListeningPort(int port);
    static void removeListeningPort(int port);

    // The refusal text when `port` is one the program listens on and `address` reaches this
    // machine: loopback, the unspecified address (which the system connects to this machine) or
    // an address of one of its interfaces. `what` names the argument in the text, e.g. "host".
    static std::optional<std::string> refusal(const platform::InetAddress& address, int port, std::string_view what);
    // The same for every address the host resolves to; a host that does not resolve is no
    // refusal here (the dial reports it).
    static std::optional<std::string> refusal(std::string_view host, int port, std::string_view what);
    // Whether some address of the host reaches this machine (false when it does not resolve):
    // an SSH server there dials a local tunnel's far end from here.
    static bool isThisMachine(std::string_view host);
};

}  // namespace mcp::toolset
