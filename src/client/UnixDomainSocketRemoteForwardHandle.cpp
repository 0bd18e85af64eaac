#include "client/UnixDomainSocketRemoteForwardHandle.h"

#include <utility>

#include "brenlow/ssh/Connection.h"
#include "brenlow/ssh/ConnectionProtocol.h"
#include "client/UnixDomainSocketRemoteForwardRequestHandler.h"
#include "common/logger/Log.h"
#include "common/ssh/SshException.h"
#include "platform/Errors.h"

namespace client {

using common::logger::Log;

UnixDomainSocketRemoteForwardHandle::UnixDomainSocketRemoteForwardHandle(
    common::forwarding::ForwardingRequest request, const std::shared_ptr<brenlow::ssh::ConnectionProtocol>& protocol,
    std::shared_ptr<UnixDomainSocketRemoteForwardRequestHandler> handler)
    : request_(std::move(request)), protocol_(protocol), handler_(std::move(handler)) {}

void UnixDomainSocketRemoteForwardHandle::close(bool /*killTunnels*/) {
    auto protocol = protocol_.lock();
    auto connection = protocol ? protocol->getConnection() : nullptr;
    if (!connection || !connection->isConnected()) {
        // The server drops its listener with the connection; a cancel could only wait for a
        // reply that never comes.
        Log::debug("Not cancelling remote forward {}: the connection has ended", toString());
        return;
    }
    try {
        handler_->stopRemoteForward(request_.bindPath(), 0, request_.destinationPath(), 0, *protocol);
    } catch (const common::ssh::SshException&) {
        throw platform::IOException("Failed to close remote forward.", std::current_exception());
    }
}

std::string UnixDomainSocketRemoteForwardHandle::toString() const {
    return "{REMOTE} : " + request_.toString();
}

}  // namespace client
