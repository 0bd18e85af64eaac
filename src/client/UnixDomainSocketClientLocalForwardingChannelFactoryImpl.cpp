/*
 * Supplies the client's side of a local domain-socket forward to the shared
 * UnixDomainSocketForwardingChannelFactory: the channel type, the event codes and the channel for
 * an accepted socket. The constructor leaves the request with the base class, and createChannel
 * later joins a request and a socket into a channel aimed at the destination path.
 */
#include "client/UnixDomainSocketClientLocalForwardingChannelFactoryImpl.h"

#include <utility>

#include "brenlow/ssh/UnixDomainSocketLocalForwardingChannel.h"
#include "common/events/EventCodes.h"

namespace client {

UnixDomainSocketClientLocalForwardingChannelFactoryImpl::UnixDomainSocketClientLocalForwardingChannelFactoryImpl(
    common::forwarding::ForwardingRequest request)
    : UnixDomainSocketForwardingChannelFactory(common::forwarding::ForwardingType::LOCAL) {
    // The base constructor takes just the forwarding type, so the request is handed over
    // separately. It is moved, so the parameter must not be read after this line.
    setRequest(std::move(request));
}

std::string UnixDomainSocketClientLocalForwardingChannelFactoryImpl::getChannelType() {
    return brenlow::ssh::UnixDomainSocketLocalForwardingChannel::CHANNEL_TYPE;
}

std::int32_t UnixDomainSocketClientLocalForwardingChannelFactoryImpl::getStartedEventCode() {
    return common::events::EventCodes::EVENT_FORWARDING_LOCAL_STARTED;
}

std::int32_t UnixDomainSocketClientLocalForwardingChannelFactoryImpl::getStoppedEventCode() {
    return common::events::EventCodes::EVENT_FORWARDING_LOCAL_STOPPED;
}

std::shared_ptr<brenlow::ssh::ChannelNG> UnixDomainSocketClientLocalForwardingChannelFactoryImpl::createChannel(
    const std::string& /*channelType*/, const std::shared_ptr<brenlow::ssh::Connection>& connection,
    const common::forwarding::ForwardingRequest& request, const std::shared_ptr<platform::SocketChannel>& socket,
    brenlow::ssh::SshContext& /*context*/) {
    return std::make_shared<brenlow::ssh::UnixDomainSocketLocalForwardingChannel>(
        brenlow::ssh::UnixDomainSocketLocalForwardingChannel::CHANNEL_TYPE, connection, request.destinationPath(),
        socket);
}

}  // namespace client
