#include "brenlow/ssh/AbstractLocalSocketForwardingChannel.h"

#include <utility>
#include <variant>

#include "brenlow/nio/SshEngine.h"
#include "brenlow/ssh/ChannelOpenException.h"
#include "brenlow/ssh/ConnectionProtocol.h"
#include "brenlow/ssh/WriteOperationRequest.h"
#include "common/logger/Log.h"
#include "common/util/ByteArrayReader.h"
#include "platform/Errors.h"
#include "platform/Socket.h"

namespace brenlow::ssh {

using common::logger::Log;

AbstractLocalSocketForwardingChannel::AbstractLocalSocketForwardingChannel(
    std::string channelType, const std::shared_ptr<Connection>& connection,
    std::shared_ptr<platform::SocketChannel> socket)
    : SocketForwardingChannel(std::move(channelType), connection) {
    if (socket) setSocket(std::move(socket));
}

std::optional<platform::InetSocketAddress> AbstractLocalSocketForwardingChannel::getResolvedTarget() const {
    std::lock_guard lock(resolvedMutex_);
    if (!resolvedTarget_) return std::nullopt;
    if (const auto* inet = std::get_if<platform::InetSocketAddress>(&*resolvedTarget_)) return *inet;
    return std::nullopt;
}

std::optional<std::vector<std::uint8_t>> AbstractLocalSocketForwardingChannel::openChannel(
    const std::optional<std::vector<std::uint8_t>>& requestData) {
    return openOrRefuse([&] { return connectToTarget(requestData); });
}

std::optional<std::vector<std::uint8_t>> AbstractLocalSocketForwardingChannel::connectToTarget(
    const std::optional<std::vector<std::uint8_t>>& requestData) {
    static const std::vector<std::uint8_t> none;
    common::util::ByteArrayReader reader(requestData ? std::span<const std::uint8_t>(*requestData)
                                                     : std::span<const std::uint8_t>(none));
    readForwarding(reader);
    // Resolved once: the permission check and the connect see the same address, so a name
    // cannot pass the check and then connect somewhere else.
    const ConnectAddress address = createSocketAddress();
    {
        std::lock_guard lock(resolvedMutex_);
        resolvedTarget_ = address;
    }
    requirePermission(checkPermissions(), targetToConnect());

    auto socket = createSocketChannel();
    setSocket(socket);
    connectOrDefer(socket, address, targetToConnect());
    Log::info("Local forwarding socket to {} has connected channel={}", targetToConnect(), getLocalId());
    connected_.store(true);
    return std::nullopt;
}

void AbstractLocalSocketForwardingChannel::finishConnect(const std::shared_ptr<platform::SelectionKey>&) {
    std::lock_guard lock(channelMutex());
    if (!getSocket()) return;
    if (connected_.exchange(true)) {
        Log::warn("Duplicate finishConnect call to {} channel={}", targetToConnect(), getLocalId());
        return;
    }
    answerDeferredConnect(
        [&] { Log::info("Local forwarding socket to {} has connected channel={}", targetToConnect(), getLocalId()); },
        [&](const std::string& reason) {
            Log::info("Local forwarding socket to {} has failed: {} channel={}", targetToConnect(), reason,
                      getLocalId());
        });
}

void AbstractLocalSocketForwardingChannel::onChannelOpenConfirmation() {
    registerConfirmedSocket([this](std::exception_ptr failure) {
        if (Log::isDebugEnabled()) log("Failed to register the protocol handler for local forwarding channel", failure);
    });
}

void AbstractLocalSocketForwardingChannel::onChannelOpenFailure() {
    cleanupSocket();
}

void AbstractLocalSocketForwardingChannel::onRegistrationComplete() {
    std::lock_guard lock(channelMutex());
    if (Log::isDebugEnabled()) log("Registration Complete");
}

}  // namespace brenlow::ssh
