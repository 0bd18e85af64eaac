#pragma once
// The server context of one callback attempt. The engine hands an outbound socket to whatever
// transport the context creates, and the attempt must reach that transport to learn its
// connection or to end it when the attempt gives up, so the context keeps the one it made.
#include <memory>
#include <mutex>

#include "server/SshServerContext.h"

namespace server {
class TransportProtocolServer;
}

namespace callback::client {

class CallbackServerContext : public server::SshServerContext {
public:
    using server::SshServerContext::SshServerContext;

    std::shared_ptr<brenlow::nio::ProtocolEngine> createEngine(
        std::shared_ptr<brenlow::nio::ConnectRequestFuture> future) override;
    // The transport made by the last createEngine, or null before it.
    std::shared_ptr<server::TransportProtocolServer> getTransport() const;

private:
    mutable std::mutex mutex_;
    std::weak_ptr<server::TransportProtocolServer> transport_;  // guarded by mutex_
};

}  // namespace callback::client
