#pragma once
// Serves the client's local TCP forwards: a new LocalForwardingChannelFactoryImpl per request.
#include <memory>

#include "client/ClientForwardingFactory.h"

namespace client {

class LocalClientForwardingFactory : public ClientForwardingFactory {
public:
    // A new acceptor holding the request (and its own tunnel bookkeeping).
    std::shared_ptr<brenlow::ssh::SocketListeningForwardingChannelFactoryImpl> createChannelFactory(
        const common::forwarding::ForwardingRequest& request) override;
    using ClientForwardingFactory::createChannelFactory;
    // TCP requests.
    bool isHandled(const common::forwarding::ForwardingRequest& request) override;
};

}  // namespace client
