#pragma once
// Asks the peer to listen for a remote forward. A context registers its handlers with its
// forwarding manager at start-up; bindRemote uses the first that accepts a request.
#include <memory>

#include "common/forwarding/ForwardingHandle.h"
#include "common/forwarding/ForwardingRequest.h"

namespace brenlow::ssh {

class ConnectionProtocol;

class RemoteForwardRequestHandler {
public:
    virtual ~RemoteForwardRequestHandler() = default;

    virtual bool isHandled(const common::forwarding::ForwardingRequest& request, ConnectionProtocol& protocol) = 0;
    // Asks the peer to listen and answers the forward's handle, whose close cancels it at the
    // peer. Throws common::ssh::SshException.
    virtual std::shared_ptr<common::forwarding::ForwardingHandle> startRemoteForward(
        const common::forwarding::ForwardingRequest& request, ConnectionProtocol& protocol) = 0;
};

}  // namespace brenlow::ssh
