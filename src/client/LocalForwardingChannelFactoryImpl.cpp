/*
 * Supplies the parts of a listening forward that are specific to local forwarding: the channel
 * type, the start and stop event codes, and the channel built for an accepted socket. The base
 * class holds the request, set once in the constructor, and calls these overrides.
 */
#include "client/LocalForwardingChannelFactoryImpl.h"

#include <utility>

#include "brenlow/ssh/LocalForwardingChannel.h"
#include "common/events/EventCodes.h"

namespace client {

LocalForwardingChannelFactoryImpl::LocalForwardingChannelFactoryImpl(common::forwarding::ForwardingRequest request) {
    setRequest(std::move(request));
}

std::string LocalForwardingChannelFactoryImpl::getChannelType() {
    return brenlow::ssh::LocalForwardingChannel::CHANNEL_TYPE;
}

std::int32_t LocalForwardingChannelFactoryImpl::getStartedEventCode() {
    return common::events::EventCodes::EVENT_FORWARDING_LOCAL_STARTED;
}

std::int32_t LocalForwardingChannelFactoryImpl::getStoppedEventCode() {
    return common::events::EventCodes::EVENT_FORWARDING_LOCAL_STOPPED;
}

// The destination comes from the request argument, not from the socket, so each connection
// accepted for one request goes to the same target. The socket is shared with the new channel.
std::shared_ptr<brenlow::ssh::ChannelNG> LocalForwardingChannelFactoryImpl::createChannel(
    const std::string& /*channelType*/, const std::shared_ptr<brenlow::ssh::Connection>& connection,
    const common::forwarding::ForwardingRequest& request, const std::shared_ptr<platform::SocketChannel>& socket,
    brenlow::ssh::SshContext& /*context*/) {
    return std::make_shared<brenlow::ssh::LocalForwardingChannel>(brenlow::ssh::LocalForwardingChannel::CHANNEL_TYPE,
                                                                  connection, request.destinationAddress(),
                                                                  request.destinationPort(), socket);
}

}  // namespace client
