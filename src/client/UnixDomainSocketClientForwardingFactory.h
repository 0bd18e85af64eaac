#pragma once
// Serves the client's local unix-socket forwards: a new
// UnixDomainSocketClientLocalForwardingChannelFactoryImpl per request.
#include <memory>

#include "client/ClientForwardingFactory.h"

namespace client {

class UnixDomainSocketClientForwardingFactory : public ClientForwardingFactory {
public:
    std::shared_ptr<brenlow::ssh::SocketListeningForwardingChannelFactoryImpl> createChannelFactory(
        const common::forwarding::ForwardingRequest& request) override;
    using ClientForwardingFactory::createChannelFactory;
    // Unix-domain socket requests.
    bool isHandled(const common::forwarding::ForwardingRequest& request) override;
};

}  // namespace client
