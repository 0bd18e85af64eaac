#pragma once
// A remote TCP forward the server accepted. Closing it cancels the forward at the server with
// the port the server actually listens on. The kill-tunnels flag has no meaning here: the
// channels of the forward are the server's to stop opening.
//
// Threads: any thread may close it; the close blocks until the server answers (up to 60000 ms).
// Immutable otherwise.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/forwarding/ForwardingHandle.h"
#include "common/forwarding/ForwardingRequest.h"

namespace brenlow::ssh {
class ConnectionProtocol;
}

namespace client {

class DefaultRemoteForwardRequestHandler;

class DefaultRemoteForwardHandle : public common::forwarding::ForwardingHandle {
public:
    DefaultRemoteForwardHandle(common::forwarding::ForwardingRequest request, std::string bindAddress,
                               std::string destinationAddress,
                               const std::shared_ptr<brenlow::ssh::ConnectionProtocol>& protocol,
                               std::shared_ptr<DefaultRemoteForwardRequestHandler> handler, std::int32_t boundPort,
                               std::int32_t destinationPort);

    std::optional<std::string> boundPath() const override { return std::nullopt; }
    std::optional<int> boundPort() const override { return boundPort_; }
    // Cancels at the server. Once the connection is no longer connected the forward has ended
    // with it, so nothing is sent. Throws platform::IOException "Failed to close remote
    // forward." with the cancel's SshException as cause.
    void close(bool killTunnels) override;
    using ForwardingHandle::close;
    const common::forwarding::ForwardingRequest& request() const override { return request_; }
    common::forwarding::ForwardingType type() const override { return common::forwarding::ForwardingType::REMOTE; }
    // "{REMOTE} : <request> = <bound port>".
    std::string toString() const override;

private:
    const common::forwarding::ForwardingRequest request_;
    const std::string bindAddress_;
    const std::string destinationAddress_;
    // Weak: the handle is kept in the connection's properties, and the connection owns the
    // protocol.
    const std::weak_ptr<brenlow::ssh::ConnectionProtocol> protocol_;
    const std::shared_ptr<DefaultRemoteForwardRequestHandler> handler_;
    const std::int32_t boundPort_;
    const std::int32_t destinationPort_;
};

}  // namespace client
