#pragma once
// The port and socket forwards of one context. Local forwards listen here, through the first
// registered forwarding factory that serves the request and binds; remote forwards ask the peer
// to listen, through the first registered request handler that accepts the request. Every
// forward's handle is attached to its connection (in the connection's property map, one list per
// forwarding type) and closed when that connection disconnects: forwards never outlive their
// connection.
//
// Threads: factories and handlers are registered at start-up, before use. bindLocal calls are
// serialised by the manager's lock; bindRemote holds the handler list's lock for the whole
// exchange with the peer. Handles may be closed from any thread; their close runs without the
// manager's lock. The per-connection lists have their own locks; a disconnect closes a snapshot.
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "common/forwarding/ForwardingHandle.h"
#include "common/forwarding/ForwardingRequest.h"
#include "common/forwarding/ForwardingType.h"

namespace brenlow::ssh {

class Connection;
class ConnectionProtocol;
class ForwardingFactory;
class RemoteForwardRequestHandler;
class SocketListeningForwardingChannelFactoryImpl;

class ForwardingManager {
public:
    using Handles = std::vector<std::shared_ptr<common::forwarding::ForwardingHandle>>;

    ForwardingManager();
    ~ForwardingManager();
    ForwardingManager(const ForwardingManager&) = delete;
    ForwardingManager& operator=(const ForwardingManager&) = delete;

    // Append; no duplicate check.
    void addForwardingFactory(std::shared_ptr<ForwardingFactory> factory);
    void addRemoteForwardRequestHandler(std::shared_ptr<RemoteForwardRequestHandler> handler);

    // Listens here for the request on behalf of the connection. Throws common::ssh::SshException
    // "<bind name> already in use" (reason 14) when a listening forward of this manager holds
    // the endpoint, and "Failed to start listening socket on <bind name>" (reason 14) when no
    // factory served the request or every one failed.
    std::shared_ptr<common::forwarding::ForwardingHandle> bindLocal(
        const common::forwarding::ForwardingRequest& request, const std::shared_ptr<Connection>& connection);
    // Asks the peer to listen, through the first handler that accepts the request; its failure
    // passes unchanged. Throws SshException "Nothing handled the remote forwarding request."
    // (reason 5) when none accepts it.
    std::shared_ptr<common::forwarding::ForwardingHandle> bindRemote(
        const common::forwarding::ForwardingRequest& request, const std::shared_ptr<ConnectionProtocol>& protocol);

    // The remote forwards attached to the protocol's connection, in attach order.
    static Handles getRemoteBinds(const ConnectionProtocol& protocol);
    // A snapshot of the handles of that type attached to the protocol's connection; empty when
    // there are none (or the connection has gone).
    static Handles attached(common::forwarding::ForwardingType type, const ConnectionProtocol& protocol);
    static Handles attached(common::forwarding::ForwardingType type, const Connection& connection);
    // Appends the handle to the connection's list of its type. The first handle of a type also
    // installs the listener that closes the type's handles when the connection disconnects.
    static void attachToConnection(Connection& connection,
                                   const std::shared_ptr<common::forwarding::ForwardingHandle>& handle);
    // Removes the handle; list and listener go with the last handle of the type. False when the
    // handle was not attached.
    static bool detachFromConnection(Connection& connection,
                                     const std::shared_ptr<common::forwarding::ForwardingHandle>& handle);

    // The number of listening forwards bound through this manager and not yet closed.
    std::size_t listeningCount() const;

private:
    class ManagedHandle;
    struct Listening;

    // Undoes a bindLocal attempt that failed after its acceptor bound: forgets and detaches the
    // handle (when made) and closes the acceptor's handle, quietly.
    void abandon(const std::shared_ptr<Connection>& connection,
                 const std::shared_ptr<common::forwarding::ForwardingHandle>& inner,
                 const std::shared_ptr<common::forwarding::ForwardingHandle>& handle, bool attached);

    std::mutex bindMutex_;
    std::vector<std::shared_ptr<ForwardingFactory>> factories_;
    std::mutex handlersMutex_;
    std::vector<std::shared_ptr<RemoteForwardRequestHandler>> handlers_;  // guarded by handlersMutex_
    // Shared with the handles' close actions, which may outlive a call into the manager.
    std::shared_ptr<Listening> listening_;
};

}  // namespace brenlow::ssh
