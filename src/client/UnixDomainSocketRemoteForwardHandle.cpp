/*
 * Holds what it takes to cancel an accepted remote domain-socket forward and, on close, gives
 * cancelRemoteForward the protocol link, a label and the cancelling action.
 */
#include "client/UnixDomainSocketRemoteForwardHandle.h"

#include <utility>

#include "brenlow/ssh/ConnectionProtocol.h"
#include "client/RemoteForwardCancel.h"
#include "client/UnixDomainSocketRemoteForwardRequestHandler.h"

namespace client {

UnixDomainSocketRemoteForwardHandle::UnixDomainSocketRemoteForwardHandle(
    common::forwarding::ForwardingRequest request, const std::shared_ptr<brenlow::ssh::ConnectionProtocol>& protocol,
    std::shared_ptr<UnixDomainSocketRemoteForwardRequestHandler> handler)
    : request_(std::move(request)), protocol_(protocol), handler_(std::move(handler)) {}

void UnixDomainSocketRemoteForwardHandle::close(bool /*killTunnels*/) {
    cancelRemoteForward(protocol_, toString(), [this](brenlow::ssh::ConnectionProtocol& protocol) {
        // A socket path has no port, so both port arguments are 0; stopRemoteForward ignores them
        // and the destination path.
        handler_->stopRemoteForward(request_.bindPath(), 0, request_.destinationPath(), 0, protocol);
    });
}

std::string UnixDomainSocketRemoteForwardHandle::toString() const {
    return "{REMOTE} : " + request_.toString();
}

}  // namespace client
