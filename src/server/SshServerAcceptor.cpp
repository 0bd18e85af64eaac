#include "server/SshServerAcceptor.h"

#include "brenlow/nio/SshEngine.h"
#include "common/logger/Log.h"
#include "platform/Errors.h"
#include "server/SshServerContext.h"

namespace server {

using common::logger::Log;

int SshServerAcceptor::listen(const platform::InetSocketAddress& address, int backlog) {
    auto socket = platform::ServerSocketChannel::open(address.address.family());
    try {
        const int port = socket->bind(address, backlog);
        socket->configureBlocking(false);
        socket_ = socket;
        context_.getServerEngine().registerAcceptor(shared_from_this(), socket);
        return port;
    } catch (...) {
        socket->close();  // never throws
        socket_.reset();
        throw;
    }
}

void SshServerAcceptor::close() noexcept {
    if (socket_) socket_->close();  // never throws
}

bool SshServerAcceptor::finishAccept(const std::shared_ptr<platform::SelectionKey>&,
                                     const std::shared_ptr<brenlow::nio::ListeningInterface>&) {
    if (!socket_ || !socket_->isOpen()) return true;
    std::shared_ptr<platform::SocketChannel> accepted;
    try {
        accepted = socket_->accept();
        // Every accept thread watches this socket, so another one may have taken it.
        if (!accepted) return false;
        accepted->configureBlocking(false);
        context_.getServerEngine().registerClientConnection(context_, accepted, nullptr);
    } catch (const std::exception&) {
        // Only this connection is lost; an escape would end the accept thread.
        Log::debug("Accept operation failed", std::current_exception());
        if (accepted) accepted->close();
    }
    return !socket_->isOpen();
}

}  // namespace server
