#include "client/DefaultRemoteForwardHandle.h"

#include <utility>

#include "brenlow/ssh/Connection.h"
#include "brenlow/ssh/ConnectionProtocol.h"
#include "client/DefaultRemoteForwardRequestHandler.h"
#include "common/logger/Log.h"
#include "common/ssh/SshException.h"
#include "platform/Errors.h"

namespace client {

using common::logger::Log;

DefaultRemoteForwardHandle::DefaultRemoteForwardHandle(common::forwarding::ForwardingRequest request,
                                                       std::string bindAddress, std::string destinationAddress,
                                                       const std::shared_ptr<brenlow::ssh::ConnectionProtocol>& protocol,
                                                       std::shared_ptr<DefaultRemoteForwardRequestHandler> handler,
                                                       std::int32_t boundPort, std::int32_t destinationPort)
    : request_(std::move(request)),
      bindAddress_(std::move(bindAddress)),
      destinationAddress_(std::move(destinationAddress)),
      protocol_(protocol),
      handler_(std::move(handler)),
      boundPort_(boundPort),
      destinationPort_(destinationPort) {}

void DefaultRemoteForwardHandle::close(bool /*killTunnels*/) {
    auto protocol = protocol_.lock();
    auto connection = protocol ? protocol->getConnection() : nullptr;
    if (!connection || !connection->isConnected()) {
        // The server drops its listener with the connection; a cancel could only wait for a
        // reply that never comes.
        Log::debug("Not cancelling remote forward {}: the connection has ended", toString());
        return;
    }
    try {
        handler_->stopRemoteForward(bindAddress_, boundPort_, destinationAddress_, destinationPort_, *protocol);
    } catch (const common::ssh::SshException&) {
        throw platform::IOException("Failed to close remote forward.", std::current_exception());
    }
}

std::string DefaultRemoteForwardHandle::toString() const {
    return "{REMOTE} : " + request_.toString() + " = " + std::to_string(boundPort_);
}

}  // namespace client
