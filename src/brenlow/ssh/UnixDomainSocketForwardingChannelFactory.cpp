#include "brenlow/ssh/UnixDomainSocketForwardingChannelFactory.h"

#include <exception>
#include <utility>
#include <variant>

#include "brenlow/ssh/UnixDomainSockets.h"
#include "common/logger/Log.h"
#include "platform/Errors.h"
#include "platform/Files.h"
#include "platform/Socket.h"

namespace brenlow::ssh {

using common::forwarding::ForwardingHandle;
using common::forwarding::ForwardingRequest;
using common::logger::Log;

namespace {

const std::filesystem::path* boundPathOf(const SocketListeningForwardingChannelFactoryImpl& acceptor) {
    const auto& address = acceptor.getBoundAddress();
    return address ? std::get_if<std::filesystem::path>(&*address) : nullptr;
}

}  // namespace

ListenAddress UnixDomainSocketForwardingChannelFactory::createAddress(const ForwardingRequest& request,
                                                                      ConnectionProtocol&) {
    if (request.hasBindPath()) {
        temporaryAddress_.store(false);
        return std::filesystem::path(request.bindPath());
    }
    auto path = UnixDomainSockets::createTemporayAddress();
    temporaryAddress_.store(true);
    return path;
}

std::shared_ptr<platform::ServerSocketChannel> UnixDomainSocketForwardingChannelFactory::createSocketChannel() {
    return platform::ServerSocketChannel::openUnix();
}

std::shared_ptr<ForwardingHandle> UnixDomainSocketForwardingChannelFactory::createHandle() {
    const bool temporary = temporaryAddress_.exchange(false);
    auto self = std::static_pointer_cast<UnixDomainSocketForwardingChannelFactory>(shared_from_this());
    return std::make_shared<UnixDomainSocketListeningHandle>(std::move(self), temporary);
}

void UnixDomainSocketForwardingChannelFactory::onBound() {
    const auto* path = boundPathOf(*this);
    if (path == nullptr) throw platform::IllegalStateException("Unix-domain acceptor has no bound path");
    // Whoever may write the socket file may connect through the forward: the owner alone, also
    // for a path the request named (the bind made it with the process's umask).
    platform::restrictToOwner(*path);
}

void UnixDomainSocketForwardingChannelFactory::onBindFailed() noexcept {
    if (!temporaryAddress_.exchange(false)) return;
    const auto* path = boundPathOf(*this);
    if (path == nullptr) return;
    try {
        UnixDomainSockets::removeTemporaryAddress(*path);
    } catch (const std::exception&) {
        // The bind failure is what the caller needs; the path still goes at exit.
        Log::debug("Could not remove temporary socket " + path->string(), std::current_exception());
    }
}

void UnixDomainSocketForwardingChannelFactory::onAccept(const std::shared_ptr<platform::SocketChannel>&) {
    // No keep-alive or no-delay: those are TCP options.
    if (Log::isDebugEnabled()) Log::debug(getChannelType() + " UNIX domain socket forwarding socket accepted");
}

std::optional<std::string> UnixDomainSocketForwardingChannelFactory::UnixDomainSocketListeningHandle::boundPath()
    const {
    const auto* path = boundPathOf(*acceptor_);
    if (path == nullptr) return std::nullopt;
    return path->string();
}

void UnixDomainSocketForwardingChannelFactory::UnixDomainSocketListeningHandle::close(bool killTunnels) {
    acceptor_->stopListening(killTunnels);
    if (!temporary_) return;  // a path the request named belongs to whoever named it
    if (const auto* path = boundPathOf(*acceptor_)) UnixDomainSockets::removeTemporaryAddress(*path);
}

const ForwardingRequest& UnixDomainSocketForwardingChannelFactory::UnixDomainSocketListeningHandle::request() const {
    const auto& request = acceptor_->getRequest();
    if (!request) throw platform::IllegalStateException("Forwarding acceptor has no request");
    return *request;
}

}  // namespace brenlow::ssh
