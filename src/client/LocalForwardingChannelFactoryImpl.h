#pragma once
// The acceptor of a client's local TCP forward: listens on the request's bind address and port
// and carries each accepted connection to the server in a "direct-tcpip" channel whose target is
// the request's destination address and port. The listening machinery opens the channel.
//
// Threads: createChannel runs on an accept thread, once per accepted connection.
#include <cstdint>
#include <memory>
#include <string>

#include "brenlow/ssh/TCPSocketListeningForwardingChannelFactoryImpl.h"

namespace client {

class LocalForwardingChannelFactoryImpl : public brenlow::ssh::TCPSocketListeningForwardingChannelFactoryImpl {
public:
    explicit LocalForwardingChannelFactoryImpl(common::forwarding::ForwardingRequest request);

    // "direct-tcpip".
    std::string getChannelType() override;
    // 0xFF0016 and 0xFF0018, the client's local-forwarding events.
    std::int32_t getStartedEventCode() override;
    std::int32_t getStoppedEventCode() override;

protected:
    // A new, unopened LocalForwardingChannel on the accepted socket; the passed channel type and
    // context are not used.
    std::shared_ptr<brenlow::ssh::ChannelNG> createChannel(const std::string& channelType,
                                                           const std::shared_ptr<brenlow::ssh::Connection>& connection,
                                                           const common::forwarding::ForwardingRequest& request,
                                                           const std::shared_ptr<platform::SocketChannel>& socket,
                                                           brenlow::ssh::SshContext& context) override;
};

}  // namespace client
