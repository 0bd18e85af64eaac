#pragma once
// The unix-domain form of the listening acceptor: listens on the request's bind path, or on a
// fresh temporary path when the request names none, with the socket file owner-only. The handle
// of a temporary path removes the socket file (and its private directory) on close; a path the
// request named is never removed.
//
// Threads: as the base. The temporary-address mark is this acceptor's own, set by createAddress
// and read by createHandle inside the one bindInterface call.
#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "brenlow/ssh/SocketListeningForwardingChannelFactoryImpl.h"
#include "common/forwarding/ForwardingType.h"

namespace brenlow::ssh {

class UnixDomainSocketForwardingChannelFactory : public SocketListeningForwardingChannelFactoryImpl {
public:
    class UnixDomainSocketListeningHandle;

    explicit UnixDomainSocketForwardingChannelFactory(common::forwarding::ForwardingType type) : type_(type) {}

    common::forwarding::ForwardingType getForwardingType() const noexcept { return type_; }

protected:
    ListenAddress createAddress(const common::forwarding::ForwardingRequest& request,
                                ConnectionProtocol& protocol) override;
    std::shared_ptr<platform::ServerSocketChannel> createSocketChannel() override;
    std::shared_ptr<common::forwarding::ForwardingHandle> createHandle() override;
    // Makes the socket file owner-only before the first connection can be accepted.
    void onBound() override;
    // Removes a temporary address whose bind failed.
    void onBindFailed() noexcept override;
    void onAccept(const std::shared_ptr<platform::SocketChannel>& socket) override;

private:
    const common::forwarding::ForwardingType type_;
    std::atomic<bool> temporaryAddress_{false};
};

class UnixDomainSocketForwardingChannelFactory::UnixDomainSocketListeningHandle
    : public common::forwarding::ForwardingHandle {
public:
    UnixDomainSocketListeningHandle(std::shared_ptr<UnixDomainSocketForwardingChannelFactory> acceptor, bool temporary)
        : acceptor_(std::move(acceptor)), temporary_(temporary) {}

    std::optional<std::string> boundPath() const override;
    std::optional<int> boundPort() const override { return std::nullopt; }
    // Stops the acceptor; then removes a temporary socket file (a failure is an IOException of
    // the close, after the listener has stopped).
    void close(bool killTunnels) override;
    using ForwardingHandle::close;
    const common::forwarding::ForwardingRequest& request() const override;
    common::forwarding::ForwardingType type() const override { return acceptor_->getForwardingType(); }
    bool isTemporary() const noexcept { return temporary_; }

private:
    const std::shared_ptr<UnixDomainSocketForwardingChannelFactory> acceptor_;
    const bool temporary_;
};

}  // namespace brenlow::ssh
