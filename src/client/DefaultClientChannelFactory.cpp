#include "client/DefaultClientChannelFactory.h"

#include <string>

#include "brenlow/ssh/UnsupportedChannelException.h"

namespace client {

std::shared_ptr<brenlow::ssh::ChannelNG> DefaultClientChannelFactory::createChannel(
    std::string_view channelType, std::shared_ptr<brenlow::ssh::Connection> /*connection*/) {
    // TODO: accept "forwarded-tcpip" and "forwarded-streamlocal@openssh.com" once remote forwards
    // exist; a server has no business opening anything else on a client.
    throw brenlow::ssh::UnsupportedChannelException(std::string(channelType) + " is not a supported channel type");
}

}  // namespace client
