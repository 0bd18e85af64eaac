#include "brenlow/ssh/TCPSocketListeningForwardingChannelFactoryImpl.h"

#include <utility>

#include "brenlow/ssh/ConnectionProtocol.h"
#include "brenlow/ssh/SshContext.h"
#include "common/logger/Log.h"
#include "platform/Errors.h"
#include "platform/Socket.h"

namespace brenlow::ssh {

using common::forwarding::ForwardingHandle;
using common::forwarding::ForwardingRequest;
using common::logger::Log;

ListenAddress TCPSocketListeningForwardingChannelFactoryImpl::createAddress(const ForwardingRequest& request,
                                                                            ConnectionProtocol&) {
    // Resolved once here; the socket is then made for this address's family.
    return platform::InetSocketAddress{platform::Resolver::current()->resolveFirst(request.bindAddress()),
                                       request.bindPort()};
}

std::shared_ptr<platform::ServerSocketChannel> TCPSocketListeningForwardingChannelFactoryImpl::createSocketChannel() {
    auto family = platform::InetAddress::Family::IPv4;
    if (const auto& address = getBoundAddress()) {
        if (const auto* inet = std::get_if<platform::InetSocketAddress>(&*address)) family = inet->address.family();
    }
    auto socket = platform::ServerSocketChannel::open(family);
    socket->setReuseAddress(true);
    return socket;
}

std::shared_ptr<ForwardingHandle> TCPSocketListeningForwardingChannelFactoryImpl::createHandle() {
    auto self = std::static_pointer_cast<TCPSocketListeningForwardingChannelFactoryImpl>(shared_from_this());
    return std::make_shared<TCPSocketListeningHandle>(std::move(self), getListeningSocket()->getLocalPort());
}

void TCPSocketListeningForwardingChannelFactoryImpl::onAccept(const std::shared_ptr<platform::SocketChannel>& socket) {
    if (Log::isDebugEnabled()) {
        Log::debug(getChannelType() + " TCP forwarding socket accepted from " + socket->getRemoteAddress().toString());
    }
    auto protocol = getConnectionProtocol();
    if (!protocol) throw platform::IOException("Connection protocol has gone");
    const SshContext& context = protocol->getContext();
    socket->setKeepAlive(context.getSocketKeepAlive());
    socket->setTcpNoDelay(context.getSocketTcpNoDelay());
}

void TCPSocketListeningForwardingChannelFactoryImpl::TCPSocketListeningHandle::close(bool killTunnels) {
    acceptor_->stopListening(killTunnels);
}

const ForwardingRequest& TCPSocketListeningForwardingChannelFactoryImpl::TCPSocketListeningHandle::request() const {
    const auto& request = acceptor_->getRequest();
    if (!request) throw platform::IllegalStateException("Forwarding acceptor has no request");
    return *request;
}

std::string TCPSocketListeningForwardingChannelFactoryImpl::TCPSocketListeningHandle::toString() const {
    return "{" + std::string(common::forwarding::toString(type())) + "} : " + request().toString() + " @ " +
           std::to_string(boundPort_);
}

}  // namespace brenlow::ssh
