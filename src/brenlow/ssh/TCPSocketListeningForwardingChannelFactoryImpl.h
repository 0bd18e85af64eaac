#pragma once
// The TCP form of the listening acceptor: listens on the request's bind address (resolved) and
// port with address reuse on, and reports the port actually bound, so a request for port 0
// learns the system's choice. Accepted sockets get the context's keep-alive and no-delay.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "brenlow/ssh/SocketListeningForwardingChannelFactoryImpl.h"

namespace brenlow::ssh {

class TCPSocketListeningForwardingChannelFactoryImpl : public SocketListeningForwardingChannelFactoryImpl {
public:
    class TCPSocketListeningHandle;

protected:
    ListenAddress createAddress(const common::forwarding::ForwardingRequest& request,
                                ConnectionProtocol& protocol) override;
    std::shared_ptr<platform::ServerSocketChannel> createSocketChannel() override;
    std::shared_ptr<common::forwarding::ForwardingHandle> createHandle() override;
    void onAccept(const std::shared_ptr<platform::SocketChannel>& socket) override;
};

// A TCP listener's handle: always of type LOCAL (also for the server's listener behind a peer's
// remote forward); its close stops the acceptor.
class TCPSocketListeningForwardingChannelFactoryImpl::TCPSocketListeningHandle
    : public common::forwarding::ForwardingHandle {
public:
    TCPSocketListeningHandle(std::shared_ptr<TCPSocketListeningForwardingChannelFactoryImpl> acceptor,
                             std::int32_t boundPort)
        : acceptor_(std::move(acceptor)), boundPort_(boundPort) {}

    std::optional<std::string> boundPath() const override { return std::nullopt; }
    std::optional<int> boundPort() const override { return boundPort_; }
    void close(bool killTunnels) override;
    using ForwardingHandle::close;
    const common::forwarding::ForwardingRequest& request() const override;
    common::forwarding::ForwardingType type() const override { return common::forwarding::ForwardingType::LOCAL; }
    // "{LOCAL} : <request> @ <bound port>".
    std::string toString() const override;

private:
    const std::shared_ptr<TCPSocketListeningForwardingChannelFactoryImpl> acceptor_;
    const std::int32_t boundPort_;
};

}  // namespace brenlow::ssh
