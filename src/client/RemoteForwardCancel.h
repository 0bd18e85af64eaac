#pragma once
// The close of a remote forward's handle, shared by the TCP and unix-socket forms: the cancel
// goes to the server only while the connection lasts (the server drops its listener with the
// connection, and a cancel then could only wait for a reply that never comes), and a refused
// cancel fails the close.
#include <functional>
#include <memory>
#include <string>

#include "brenlow/ssh/Connection.h"
#include "brenlow/ssh/ConnectionProtocol.h"
#include "common/logger/Log.h"
#include "common/ssh/SshException.h"
#include "platform/Errors.h"

namespace client {

// Throws platform::IOException "Failed to close remote forward." with the cancel's SshException
// as cause.
inline void cancelRemoteForward(const std::weak_ptr<brenlow::ssh::ConnectionProtocol>& weakProtocol,
                                const std::string& forward,
                                const std::function<void(brenlow::ssh::ConnectionProtocol&)>& cancel) {
    auto protocol = weakProtocol.lock();
    auto connection = protocol ? protocol->getConnection() : nullptr;
    if (!connection || !connection->isConnected()) {
        common::logger::Log::debug("Not cancelling remote forward {}: the connection has ended", forward);
        return;
    }
    try {
        cancel(*protocol);
    } catch (const common::ssh::SshException&) {
        throw platform::IOException("Failed to close remote forward.", std::current_exception());
    }
}

}  // namespace client
