#pragma once
// Makes the channels a server opens on the client. A client accepts only the channels that carry
// a connection back through one of its remote forwards ("forwarded-tcpip" and
// "forwarded-streamlocal@openssh.com"); every other type is refused with
// UnsupportedChannelException, which the connection service answers with
// SSH_MSG_CHANNEL_OPEN_FAILURE (unknown channel type). Whether a forwarded channel matches one of
// the client's forwards is the channel's own check when it opens.
//
// Threads: called on the connection's incoming-message processing; stateless.
#include <memory>
#include <string_view>

#include "brenlow/ssh/ChannelFactory.h"

namespace client {

class DefaultClientChannelFactory : public brenlow::ssh::ChannelFactory {
public:
    // A new, unopened channel of the type for the connection. Throws UnsupportedChannelException
    // "<type> is not a supported channel type" for any other type.
    std::shared_ptr<brenlow::ssh::ChannelNG> createChannel(
        std::string_view channelType, std::shared_ptr<brenlow::ssh::Connection> connection) override;
};

}  // namespace client
