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

namespace {

// A connect reported ready completes at once; this only bounds a completion that keeps saying
// "not yet", so the connect thread never spins or waits for long.
constexpr int FINISH_CONNECT_ATTEMPTS = 10;
constexpr int FINISH_CONNECT_WAIT_MILLIS = 100;

}  // namespace

AbstractRemoteSocketForwardingChannel::AbstractRemoteSocketForwardingChannel(
    std::string channelType, const std::shared_ptr<Connection>& connection,
    std::shared_ptr<platform::SocketChannel> socket)
    : SocketForwardingChannel(std::move(channelType), connection) {
    if (socket) setSocket(std::move(socket));
}

void AbstractRemoteSocketForwardingChannel::finishConnect(const std::shared_ptr<platform::SelectionKey>&) {
    std::lock_guard lock(channelMutex());
    auto socket = getSocket();
    if (!socket) return;
    if (connected_.load()) {
        Log::warn("Duplicate finishConnect call to {} channel={}", targetToConnect(), getLocalId());
        return;
    }
    connected_.store(true);
    auto self = shared_from_this();
    auto protocol = getConnectionProtocol();
    try {
        int attempts = 0;
        while (!socket->finishConnect()) {
            if (++attempts >= FINISH_CONNECT_ATTEMPTS) throw platform::ConnectException("Connect did not complete");
            socket->awaitWritable(FINISH_CONNECT_WAIT_MILLIS);
        }
        Log::info("Remote forwarding socket to {} has connected [asynchronously] channel={} remote={}",
                  targetToConnect(), getLocalId(), getRemoteId());
        if (!protocol) throw platform::IOException("Channel has no connection");
        protocol->sendChannelOpenConfirmation(self, std::nullopt);
    } catch (const std::exception& e) {
        // Not only I/O failures: whatever went wrong, the peer must not be left waiting for an answer.
        Log::info("Remote forwarding socket to {} has failed \"{}\" channel={} remote={}", targetToConnect(),
                  std::string(e.what()), getLocalId(), getRemoteId());
        if (protocol)
            protocol->sendChannelOpenFailure(self, ChannelOpenException::CONNECT_FAILED, "Connection failed.");
        cleanupSocket();
    }
}

void AbstractRemoteSocketForwardingChannel::onChannelOpenConfirmation() {
    bool failed = false;
    {
        std::lock_guard lock(channelMutex());
        try {
            auto socket = getSocket();
            if (!socket) throw platform::IOException("Forwarding channel has no socket");
            if (socket->isBlocking()) socket->configureBlocking(false);
            getEngine().registerHandler(selfAsHandler(), socket);
        } catch (const platform::IOException&) {
            if (Log::isTraceEnabled())
                Log::trace("Failed to register channel with a selector", std::current_exception());
            failed = true;
        }
    }
    // An open channel whose socket nobody serves would hold the tunnel forever.
    if (failed) close(false);
}

void AbstractRemoteSocketForwardingChannel::onChannelOpenFailure() {
    cleanupSocket();
}

void AbstractRemoteSocketForwardingChannel::onRegistrationComplete() {
    if (Log::isTraceEnabled()) Log::trace("Registration Complete channel={}", getLocalId());
}

}  // namespace brenlow::ssh
