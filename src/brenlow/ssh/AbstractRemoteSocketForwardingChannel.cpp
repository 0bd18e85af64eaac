#include "brenlow/ssh/AbstractRemoteSocketForwardingChannel.h"

#include <utility>

#include "brenlow/nio/SshEngine.h"
#include "brenlow/ssh/ChannelOpenException.h"
#include "brenlow/ssh/ConnectionProtocol.h"
#include "common/logger/Log.h"
#include "platform/Errors.h"
#include "platform/Socket.h"

namespace brenlow::ssh {

using common::logger::Log;

AbstractRemoteSocketForwardingChannel::AbstractRemoteSocketForwardingChannel(
    std::string channelType, const std::shared_ptr<Connection>& connection,
    std::shared_ptr<platform::SocketChannel> socket)
    : SocketForwardingChannel(std::move(channelType), connection) {
    if (socket) setSocket(std::move(socket));
}

void AbstractRemoteSocketForwardingChannel::finishConnect(const std::shared_ptr<platform::SelectionKey>&) {
    std::lock_guard lock(channelMutex());
    if (!getSocket()) return;
    if (connected_.exchange(true)) {
        Log::warn("Duplicate finishConnect call to {} channel={}", targetToConnect(), getLocalId());
        return;
    }
    answerDeferredConnect(
        [&] {
            Log::info("Remote forwarding socket to {} has connected [asynchronously] channel={} remote={}",
                      targetToConnect(), getLocalId(), getRemoteId());
        },
        [&](const std::string& reason) {
            Log::info("Remote forwarding socket to {} has failed \"{}\" channel={} remote={}", targetToConnect(),
                      reason, getLocalId(), getRemoteId());
        });
}

void AbstractRemoteSocketForwardingChannel::onChannelOpenConfirmation() {
    registerConfirmedSocket([](std::exception_ptr failure) {
        if (Log::isTraceEnabled()) Log::trace("Failed to register channel with a selector", failure);
    });
}

void AbstractRemoteSocketForwardingChannel::onChannelOpenFailure() {
    cleanupSocket();
}

void AbstractRemoteSocketForwardingChannel::onRegistrationComplete() {
    if (Log::isTraceEnabled()) Log::trace("Registration Complete channel={}", getLocalId());
}

}  // namespace brenlow::ssh
