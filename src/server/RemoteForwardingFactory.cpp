#include "server/RemoteForwardingFactory.h"

#include "server/RemoteForwardingChannelFactoryImpl.h"

namespace server {

std::shared_ptr<brenlow::ssh::SocketListeningForwardingChannelFactoryImpl>
RemoteForwardingFactory::createChannelFactory(const common::forwarding::ForwardingRequest&) {
    return createChannelFactory(std::string(), 0);
}

std::shared_ptr<brenlow::ssh::SocketListeningForwardingChannelFactoryImpl>
RemoteForwardingFactory::createChannelFactory(const std::string&, std::int32_t) {
    return std::make_shared<RemoteForwardingChannelFactoryImpl>();
}

}  // namespace server
