#pragma once
// Serves a client's remote unix-socket forwards ("streamlocal-forward@openssh.com"): a new
// UnixDomainSocketServerRemoteForwardingChannelFactoryImpl per forward.
#include <cstdint>
#include <memory>
#include <string>

#include "server/ServerForwardingFactory.h"

namespace server {

class UnixDomainSocketServerForwardingFactory : public ServerForwardingFactory {
public:
    // The request's own form, since a socket request has no destination host and port for the
    // default to pass on; the request itself reaches the acceptor when it binds.
    std::shared_ptr<brenlow::ssh::SocketListeningForwardingChannelFactoryImpl> createChannelFactory(
        const common::forwarding::ForwardingRequest& request) override;
    // The host and port are not used.
    std::shared_ptr<brenlow::ssh::SocketListeningForwardingChannelFactoryImpl> createChannelFactory(
        const std::string& destinationHost, std::int32_t destinationPort) override;
    // Unix-domain socket requests.
    bool isHandled(const common::forwarding::ForwardingRequest& request) override;
};

}  // namespace server
