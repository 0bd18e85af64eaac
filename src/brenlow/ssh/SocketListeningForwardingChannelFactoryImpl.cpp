#include "brenlow/ssh/SocketListeningForwardingChannelFactoryImpl.h"

#include <exception>
#include <utility>

#include "brenlow/nio/SshEngine.h"
#include "brenlow/ssh/ChannelNG.h"
#include "brenlow/ssh/ChannelRequestFuture.h"
#include "brenlow/ssh/Connection.h"
#include "brenlow/ssh/ConnectionProtocol.h"
#include "brenlow/ssh/SshContext.h"
#include "common/logger/Log.h"
#include "platform/Errors.h"
#include "platform/Socket.h"

namespace brenlow::ssh {

using common::forwarding::ForwardingHandle;
using common::forwarding::ForwardingRequest;
using common::logger::Log;

SocketListeningForwardingChannelFactoryImpl::SocketListeningForwardingChannelFactoryImpl()
    : tunnels_(std::make_shared<ActiveTunnelManager>()) {}

SocketListeningForwardingChannelFactoryImpl::~SocketListeningForwardingChannelFactoryImpl() = default;

std::shared_ptr<ForwardingHandle> SocketListeningForwardingChannelFactoryImpl::bindInterface(
    const ForwardingRequest& request, const std::shared_ptr<ConnectionProtocol>& protocol,
    const std::string& channelType) {
    if (!protocol) throw platform::IOException("Forwarding has no connection protocol");
    request_ = request;
    protocol_ = protocol;
    channelType_ = channelType;

    // The address is kept before the socket is made, so a subclass can pick the socket's kind
    // (a TCP socket's address family) from it.
    boundAddress_ = createAddress(request, *protocol);
    std::shared_ptr<platform::ServerSocketChannel> socket;
    try {
        socket = createSocketChannel();
        socket_ = socket;
        socket->configureBlocking(false);
        SshContext& context = protocol->getContext();
        const int backlog = context.getForwardingListenBacklog();
        if (const auto* path = std::get_if<std::filesystem::path>(&*boundAddress_)) {
            socket->bindUnix(*path, backlog);
        } else {
            socket->bind(std::get<platform::InetSocketAddress>(*boundAddress_), backlog);
        }
        onBound();
        auto* engine = context.getEngine();
        if (engine == nullptr) throw platform::IOException("No socket engine serves this context");
        engine->registerAcceptor(shared_from_this(), socket);
        return createHandle();
    } catch (...) {
        if (socket) socket->close();  // never throws
        onBindFailed();
        throw;
    }
}

bool SocketListeningForwardingChannelFactoryImpl::finishAccept(
    const std::shared_ptr<platform::SelectionKey>&, const std::shared_ptr<brenlow::nio::ListeningInterface>&) {
    auto protocol = protocol_.lock();
    if (!protocol) {
        // The connection this forward carried to has gone: nothing can take new connections.
        stopAccepting();
        return true;
    }
    acceptOne();
    return !socket_ || !socket_->isOpen();
}

void SocketListeningForwardingChannelFactoryImpl::acceptOne() {
    std::shared_ptr<platform::SocketChannel> accepted;
    try {
        auto protocol = protocol_.lock();
        if (!protocol) return;
        accepted = socket_->accept();
        if (!accepted) {
            // Every accept thread watches this socket, so another one may have taken it.
            Log::debug("FORWARDING accept event fired but no socket was accepted");
            return;
        }
        accepted->configureBlocking(false);
        onAccept(accepted);

        auto connection = protocol->getConnection();
        if (!connection) throw platform::IOException("Connection has gone");
        auto channel = createChannel(channelType_, connection, *request_, accepted, protocol->getContext());
        channel->addEventListener(tunnels_);
        std::weak_ptr<platform::SocketChannel> weakSocket = accepted;
        channel->getOpenFuture()->addFutureListener([weakSocket](common::ssh::RequestFuture& future) {
            if (future.isSuccess()) return;
            Log::debug("Channel could not be opened");
            if (auto socket = weakSocket.lock()) socket->close();  // never throws
        });
        protocol->openChannel(channel);
    } catch (const std::exception&) {
        // Only this connection is lost; the listener goes on accepting. Any failure counts here,
        // not just I/O: an escape would end the accept thread that serves every listener.
        Log::debug("Accept operation failed on " + (request_ ? request_->bindName() : std::string()),
                   std::current_exception());
        if (accepted) accepted->close();
    }
}

void SocketListeningForwardingChannelFactoryImpl::stopAccepting() {
    try {
        if (socket_) socket_->close();
    } catch (const std::exception&) {
        Log::error("Error closing listening socket", std::current_exception());
    }
}

void SocketListeningForwardingChannelFactoryImpl::stopListening(bool killTunnels) {
    stopAccepting();
    if (killTunnels) tunnels_->killAllTunnels();
}

}  // namespace brenlow::ssh
