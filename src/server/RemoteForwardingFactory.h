#pragma once
// Serves a client's remote TCP forwards ("tcpip-forward"): a new
// RemoteForwardingChannelFactoryImpl per forward, so every forward has an acceptor of its own.
#include <cstdint>
#include <memory>
#include <string>

#include "server/ServerForwardingFactory.h"

namespace server {

class RemoteForwardingFactory : public ServerForwardingFactory {
public:
    // The request's own form: a listening request has no destination for the default to pass
    // on; the request itself reaches the acceptor when it binds.
    std::shared_ptr<brenlow::ssh::SocketListeningForwardingChannelFactoryImpl> createChannelFactory(
        const common::forwarding::ForwardingRequest& request) override;
    // The host and port are not used.
    std::shared_ptr<brenlow::ssh::SocketListeningForwardingChannelFactoryImpl> createChannelFactory(
        const std::string& destinationHost, std::int32_t destinationPort) override;
    // The default: TCP requests.
};

}  // namespace server
