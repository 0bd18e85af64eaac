#include "server/UnixDomainSocketServerForwardingFactory.h"

#include "server/UnixDomainSocketServerRemoteForwardingChannelFactoryImpl.h"

namespace server {

std::shared_ptr<brenlow::ssh::SocketListeningForwardingChannelFactoryImpl>
UnixDomainSocketServerForwardingFactory::createChannelFactory(const common::forwarding::ForwardingRequest&) {
    return createChannelFactory(std::string(), 0);
}

std::shared_ptr<brenlow::ssh::SocketListeningForwardingChannelFactoryImpl>
UnixDomainSocketServerForwardingFactory::createChannelFactory(const std::string&, std::int32_t) {
    return std::make_shared<UnixDomainSocketServerRemoteForwardingChannelFactoryImpl>(
        common::forwarding::ForwardingType::REMOTE);
}

bool UnixDomainSocketServerForwardingFactory::isHandled(const common::forwarding::ForwardingRequest& request) {
    return request.protocol() == common::forwarding::ForwardingRequest::Protocol::DOMAIN_SOCKETS;
}

}  // namespace server
