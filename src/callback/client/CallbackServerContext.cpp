#include "callback/client/CallbackServerContext.h"

#include "server/TransportProtocolServer.h"

namespace callback::client {

std::shared_ptr<brenlow::nio::ProtocolEngine> CallbackServerContext::createEngine(
    std::shared_ptr<brenlow::nio::ConnectRequestFuture> future) {
    auto transport = std::make_shared<server::TransportProtocolServer>(*this, std::move(future));
    {
        std::lock_guard lock(mutex_);
        transport_ = transport;
    }
    return transport;
}

std::shared_ptr<server::TransportProtocolServer> CallbackServerContext::getTransport() const {
    std::lock_guard lock(mutex_);
    return transport_.lock();
}

}  // namespace callback::client
