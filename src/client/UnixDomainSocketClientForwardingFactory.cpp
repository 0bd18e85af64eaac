/*
 * Tells whether a request is for domain sockets and builds the acceptor for one;
 * createChannelFactory does not look at the protocol, so isHandled is asked first. The acceptor
 * gets its own copy of the request.
 */
#include "client/UnixDomainSocketClientForwardingFactory.h"

#include "client/UnixDomainSocketClientLocalForwardingChannelFactoryImpl.h"

namespace client {

std::shared_ptr<brenlow::ssh::SocketListeningForwardingChannelFactoryImpl>
UnixDomainSocketClientForwardingFactory::createChannelFactory(const common::forwarding::ForwardingRequest& request) {
    return std::make_shared<UnixDomainSocketClientLocalForwardingChannelFactoryImpl>(request);
}

bool UnixDomainSocketClientForwardingFactory::isHandled(const common::forwarding::ForwardingRequest& request) {
    return request.protocol() == common::forwarding::ForwardingRequest::Protocol::DOMAIN_SOCKETS;
}

}  // namespace client
