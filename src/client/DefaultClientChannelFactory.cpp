#include "client/DefaultClientChannelFactory.h"

#include <string>

#include "brenlow/ssh/UnsupportedChannelException.h"
#include "client/RemoteForwardingClientChannel.h"
#include "client/UnixDomainSocketRemoteForwardingClientChannel.h"

namespace client {

std::shared_ptr<brenlow::ssh::ChannelNG> DefaultClientChannelFactory::createChannel(
    std::string_view channelType, std::shared_ptr<brenlow::ssh::Connection> connection) {
    if (channelType == brenlow::ssh::RemoteForwardingChannel::CHANNEL_TYPE)
        return std::make_shared<RemoteForwardingClientChannel>(std::string(channelType), connection);
    if (channelType == brenlow::ssh::UnixDomainSocketRemoteForwardingChannel::CHANNEL_TYPE)
        return std::make_shared<UnixDomainSocketRemoteForwardingClientChannel>(std::string(channelType), connection);
    // A server has no business opening sessions, direct forwards, agent or X11 channels here.
    throw brenlow::ssh::UnsupportedChannelException(std::string(channelType) + " is not a supported channel type");
}

}  // namespace client
