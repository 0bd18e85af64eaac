#pragma once
// A remote unix-socket forward the server accepted; closing it cancels the forward at the
// server. The kill-tunnels flag has no meaning here.
//
// Threads: any thread may close it; the close blocks until the server answers (up to 60000 ms).
#include <memory>
#include <optional>
#include <string>

#include "common/forwarding/ForwardingHandle.h"
#include "common/forwarding/ForwardingRequest.h"

namespace brenlow::ssh {
class ConnectionProtocol;
}

namespace client {

class UnixDomainSocketRemoteForwardRequestHandler;

class UnixDomainSocketRemoteForwardHandle : public common::forwarding::ForwardingHandle {
public:
    UnixDomainSocketRemoteForwardHandle(common::forwarding::ForwardingRequest request,
                                        const std::shared_ptr<brenlow::ssh::ConnectionProtocol>& protocol,
                                        std::shared_ptr<UnixDomainSocketRemoteForwardRequestHandler> handler);

    // The request's bind path.
    std::optional<std::string> boundPath() const override { return request_.bindPath(); }
    std::optional<int> boundPort() const override { return std::nullopt; }
    // Cancels at the server; nothing is sent once the connection is no longer connected.
    // Throws platform::IOException "Failed to close remote forward." with the cancel's
    // SshException as cause.
    void close(bool killTunnels) override;
    using ForwardingHandle::close;
    const common::forwarding::ForwardingRequest& request() const override { return request_; }
    common::forwarding::ForwardingType type() const override { return common::forwarding::ForwardingType::REMOTE; }
    // "{REMOTE} : <request>".
    std::string toString() const override;

private:
    const common::forwarding::ForwardingRequest request_;
    // Weak, as in DefaultRemoteForwardHandle.
    const std::weak_ptr<brenlow::ssh::ConnectionProtocol> protocol_;
    const std::shared_ptr<UnixDomainSocketRemoteForwardRequestHandler> handler_;
};

}  // namespace client
