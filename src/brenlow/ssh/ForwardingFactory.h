#pragma once
// Turns a listening request into the acceptor that serves it. A context registers its factories
// with its forwarding manager at start-up; bindLocal asks them in registration order.
//
// Threads: factories are registered before use and then only read; bindLocal calls them one
// bind at a time.
#include <cstdint>
#include <memory>
#include <string>

#include "common/forwarding/ForwardingRequest.h"
#include "platform/Errors.h"

namespace brenlow::ssh {

class SocketListeningForwardingChannelFactoryImpl;

class ForwardingFactory {
public:
    virtual ~ForwardingFactory() = default;

    // A new acceptor for the request. The default asks the host-and-port form with the request's
    // destination address and port.
    virtual std::shared_ptr<SocketListeningForwardingChannelFactoryImpl> createChannelFactory(
        const common::forwarding::ForwardingRequest& request) {
        return createChannelFactory(request.destinationAddress(), request.destinationPort());
    }
    // For factories that keep the default above; others never get this call.
    virtual std::shared_ptr<SocketListeningForwardingChannelFactoryImpl> createChannelFactory(
        const std::string& destinationHost, std::int32_t destinationPort) {
        throw platform::UnsupportedOperationException("This forwarding factory makes acceptors from requests only");
    }
    // Whether this factory serves the request; by default TCP requests.
    virtual bool isHandled(const common::forwarding::ForwardingRequest& request) {
        return request.protocol() == common::forwarding::ForwardingRequest::Protocol::TCP;
    }
};

}  // namespace brenlow::ssh
