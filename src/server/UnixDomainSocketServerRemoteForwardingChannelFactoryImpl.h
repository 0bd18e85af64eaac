#pragma once
// The acceptor behind a client's remote unix-socket forward: listens on the path the client
// asked for and carries each accepted connection back to the client in a
// "forwarded-streamlocal@openssh.com" channel. The socket file goes when the forward ends
// (cancelled, or with its connection), so the client can bind the same path again later.
//
// Threads: createChannel runs on an accept thread, once per accepted connection.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "brenlow/ssh/UnixDomainSocketForwardingChannelFactory.h"

namespace server {

class UnixDomainSocketServerRemoteForwardingChannelFactoryImpl
    : public brenlow::ssh::UnixDomainSocketForwardingChannelFactory {
public:
    explicit UnixDomainSocketServerRemoteForwardingChannelFactoryImpl(common::forwarding::ForwardingType type)
        : UnixDomainSocketForwardingChannelFactory(type) {}

    // "forwarded-streamlocal@openssh.com".
    std::string getChannelType() override;
    // 0xFF000030 and 0xFF000031, the same pair as the TCP remote forward.
    std::int32_t getStartedEventCode() override;
    std::int32_t getStoppedEventCode() override;

protected:
    // The listener's handle, which also removes the socket file on its first close.
    std::shared_ptr<common::forwarding::ForwardingHandle> createHandle() override;
    // A new, unopened listening-end UnixDomainSocketRemoteForwardingChannel of the passed type
    // on the accepted socket, naming the request's bind path. The context is not used.
    std::shared_ptr<brenlow::ssh::ChannelNG> createChannel(const std::string& channelType,
                                                           const std::shared_ptr<brenlow::ssh::Connection>& connection,
                                                           const common::forwarding::ForwardingRequest& request,
                                                           const std::shared_ptr<platform::SocketChannel>& socket,
                                                           brenlow::ssh::SshContext& context) override;

private:
    class ServerListeningHandle;
};

}  // namespace server
