/*
 * Ties an accepted remote forward to the handler that can cancel it. The constructor stores the
 * values, and close hands cancelRemoteForward a callback that sends the cancel through the
 * handler.
 */
#include "client/DefaultRemoteForwardHandle.h"

#include <utility>

#include "brenlow/ssh/ConnectionProtocol.h"
#include "client/DefaultRemoteForwardRequestHandler.h"
#include "client/RemoteForwardCancel.h"

namespace client {

DefaultRemoteForwardHandle::DefaultRemoteForwardHandle(
    common::forwarding::ForwardingRequest request, std::string bindAddress, std::string destinationAddress,
    const std::shared_ptr<brenlow::ssh::ConnectionProtocol>& protocol,
    std::shared_ptr<DefaultRemoteForwardRequestHandler> handler, std::int32_t boundPort, std::int32_t destinationPort)
    : request_(std::move(request)),
      bindAddress_(std::move(bindAddress)),
      destinationAddress_(std::move(destinationAddress)),
      protocol_(protocol),
      handler_(std::move(handler)),
      boundPort_(boundPort),
      destinationPort_(destinationPort) {}

void DefaultRemoteForwardHandle::close(bool /*killTunnels*/) {
    // The callback passes boundPort_, not the port in request_: a forward asked for on port 0 and
    // bound to 40000 must be cancelled as 40000.
    cancelRemoteForward(protocol_, toString(), [this](brenlow::ssh::ConnectionProtocol& protocol) {
        handler_->stopRemoteForward(bindAddress_, boundPort_, destinationAddress_, destinationPort_, protocol);
    });
}

std::string DefaultRemoteForwardHandle::toString() const {
    // Shows the bound port after the request, so a port the server chose is visible.
    return "{REMOTE} : " + request_.toString() + " = " + std::to_string(boundPort_);
}

}  // namespace client
