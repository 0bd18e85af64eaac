#pragma once
// The acceptor of a client's local unix-socket forward: listens on the request's bind path (or a
// private temporary one) and carries each accepted connection to the server in a
// "direct-streamlocal@openssh.com" channel whose target is the request's destination path.
//
// Threads: createChannel runs on an accept thread, once per accepted connection.
#include <cstdint>
#include <memory>
#include <string>

#include "brenlow/ssh/UnixDomainSocketForwardingChannelFactory.h"

namespace client {

class UnixDomainSocketClientLocalForwardingChannelFactoryImpl
    : public brenlow::ssh::UnixDomainSocketForwardingChannelFactory {
public:
    explicit UnixDomainSocketClientLocalForwardingChannelFactoryImpl(common::forwarding::ForwardingRequest request);

    // "direct-streamlocal@openssh.com".
    std::string getChannelType() override;
    // 0xFF0016 and 0xFF0018, the same pair as the TCP local forward.
    std::int32_t getStartedEventCode() override;
    std::int32_t getStoppedEventCode() override;

protected:
    // A new, unopened UnixDomainSocketLocalForwardingChannel on the accepted socket; the passed
    // channel type and context are not used.
    std::shared_ptr<brenlow::ssh::ChannelNG> createChannel(const std::string& channelType,
                                                           const std::shared_ptr<brenlow::ssh::Connection>& connection,
                                                           const common::forwarding::ForwardingRequest& request,
                                                           const std::shared_ptr<platform::SocketChannel>& socket,
                                                           brenlow::ssh::SshContext& context) override;
};

}  // namespace client
