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
#include <vector>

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
    // Resolves the host once and judges every address it answers; the answer is those addresses,
    // in the resolver's order, and the caller dials exactly them, never the name again (a name
    // whose answer changes after the check would otherwise lead here). Throws
    // platform::IllegalArgumentException with the refusal text when one of them is refused, and
    // platform::UnknownHostException when the host does not resolve: what cannot be judged is not
    // dialled.
    static std::vector<platform::InetAddress> judgedAddresses(std::string_view host, int port, std::string_view what);
    // The refusal text when a listener would take one of the program's own ports: bound on any
    // local address (another family, another loopback address) it would answer clients that meant
    // the program.
    static std::optional<std::string> listenerRefusal(int port, std::string_view what);
    // Whether the address reaches this machine: an SSH server whose connection reached it dials a
    // local tunnel's far end from here.
    static bool isThisMachine(const platform::InetAddress& address);
};

}  // namespace mcp::toolset
