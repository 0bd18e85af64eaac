#pragma once
// The acceptor behind a client's remote TCP forward: listens on the address and port the client
// asked for and carries each accepted connection back to the client in a "forwarded-tcpip"
// channel (RFC 4254 section 7.2). The listening machinery opens the channel.
//
// Threads: createChannel runs on an accept thread, once per accepted connection.
#include <cstdint>
#include <memory>
#include <string>

#include "brenlow/ssh/TCPSocketListeningForwardingChannelFactoryImpl.h"

namespace server {

class RemoteForwardingChannelFactoryImpl : public brenlow::ssh::TCPSocketListeningForwardingChannelFactoryImpl {
public:
    // "forwarded-tcpip".
    std::string getChannelType() override;
    // 0xFF000030 and 0xFF000031, the remote-forwarding events.
    std::int32_t getStartedEventCode() override;
    std::int32_t getStoppedEventCode() override;

protected:
    // A new, unopened listening-end RemoteForwardingChannel on the accepted socket, naming the
    // forward by the address the client sent and the port actually listened on: a client that
    // asked for port 0 knows its forward by the port it was told, as RFC 4254 section 7.2
    // expects. The context is not used.
    std::shared_ptr<brenlow::ssh::ChannelNG> createChannel(const std::string& channelType,
                                                           const std::shared_ptr<brenlow::ssh::Connection>& connection,
                                                           const common::forwarding::ForwardingRequest& request,
                                                           const std::shared_ptr<platform::SocketChannel>& socket,
                                                           brenlow::ssh::SshContext& context) override;
};

}  // namespace server
