#include "server/RemoteForwardingChannelFactoryImpl.h"

#include <variant>

#include "brenlow/ssh/RemoteForwardingChannel.h"
#include "common/events/EventCodes.h"
#include "platform/Socket.h"

namespace server {

std::string RemoteForwardingChannelFactoryImpl::getChannelType() {
    return brenlow::ssh::RemoteForwardingChannel::CHANNEL_TYPE;
}

std::int32_t RemoteForwardingChannelFactoryImpl::getStartedEventCode() {
    return common::events::EventCodes::EVENT_FORWARDING_REMOTE_STARTED;
}

std::int32_t RemoteForwardingChannelFactoryImpl::getStoppedEventCode() {
    return common::events::EventCodes::EVENT_FORWARDING_REMOTE_STOPPED;
}

std::shared_ptr<brenlow::ssh::ChannelNG> RemoteForwardingChannelFactoryImpl::createChannel(
    const std::string& channelType, const std::shared_ptr<brenlow::ssh::Connection>& connection,
    const common::forwarding::ForwardingRequest& request, const std::shared_ptr<platform::SocketChannel>& socket,
    brenlow::ssh::SshContext& /*context*/) {
    std::int32_t port = request.bindPort();
    if (port == 0) {
        if (auto listening = getListeningSocket()) port = listening->getLocalPort();
    }
    return std::make_shared<brenlow::ssh::RemoteForwardingChannel>(channelType, connection, request.bindAddress(), port,
                                                                   socket);
}

}  // namespace server
