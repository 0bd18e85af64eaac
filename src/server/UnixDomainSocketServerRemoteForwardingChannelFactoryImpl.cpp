#include "server/UnixDomainSocketServerRemoteForwardingChannelFactoryImpl.h"

#include "brenlow/ssh/UnixDomainSocketRemoteForwardingChannel.h"
#include "common/events/EventCodes.h"

namespace server {

std::string UnixDomainSocketServerRemoteForwardingChannelFactoryImpl::getChannelType() {
    return brenlow::ssh::UnixDomainSocketRemoteForwardingChannel::CHANNEL_TYPE;
}

std::int32_t UnixDomainSocketServerRemoteForwardingChannelFactoryImpl::getStartedEventCode() {
    return common::events::EventCodes::EVENT_FORWARDING_REMOTE_STARTED;
}

std::int32_t UnixDomainSocketServerRemoteForwardingChannelFactoryImpl::getStoppedEventCode() {
    return common::events::EventCodes::EVENT_FORWARDING_REMOTE_STOPPED;
}

std::shared_ptr<brenlow::ssh::ChannelNG> UnixDomainSocketServerRemoteForwardingChannelFactoryImpl::createChannel(
    const std::string& channelType, const std::shared_ptr<brenlow::ssh::Connection>& connection,
    const common::forwarding::ForwardingRequest& request, const std::shared_ptr<platform::SocketChannel>& socket,
    brenlow::ssh::SshContext& /*context*/) {
    return std::make_shared<brenlow::ssh::UnixDomainSocketRemoteForwardingChannel>(channelType, connection,
                                                                                   request.bindPath(), socket);
}

}  // namespace server
