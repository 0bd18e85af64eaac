/*
 * Accepts TCP forwarding requests only and gives each one its own channel factory.
 * createChannelFactory does not look at the protocol, so isHandled has to be asked first.
 */
#include "client/LocalClientForwardingFactory.h"

#include "client/LocalForwardingChannelFactoryImpl.h"

namespace client {

std::shared_ptr<brenlow::ssh::SocketListeningForwardingChannelFactoryImpl>
LocalClientForwardingFactory::createChannelFactory(const common::forwarding::ForwardingRequest& request) {
    return std::make_shared<LocalForwardingChannelFactoryImpl>(request);
}

bool LocalClientForwardingFactory::isHandled(const common::forwarding::ForwardingRequest& request) {
    return request.protocol() == common::forwarding::ForwardingRequest::Protocol::TCP;
}

}  // namespace client
