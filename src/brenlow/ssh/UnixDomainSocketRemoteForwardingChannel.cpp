#include "brenlow/ssh/UnixDomainSocketRemoteForwardingChannel.h"

#include <filesystem>
#include <utility>

#include "brenlow/ssh/ChannelOpenException.h"
#include "brenlow/ssh/Connection.h"
#include "brenlow/ssh/ConnectionProtocol.h"
#include "brenlow/ssh/ForwardingManager.h"
#include "brenlow/ssh/SshContext.h"
#include "common/forwarding/ForwardingPolicy.h"
#include "common/forwarding/ForwardingRequest.h"
#include "common/logger/Log.h"
#include "common/util/ByteArrayReader.h"
#include "common/util/ByteArrayWriter.h"
#include "platform/Errors.h"
#include "platform/Socket.h"

namespace brenlow::ssh {

using common::forwarding::ForwardingRequest;
using common::forwarding::ForwardingRole;
using common::forwarding::ForwardingType;
using common::logger::Log;

UnixDomainSocketRemoteForwardingChannel::UnixDomainSocketRemoteForwardingChannel(
    std::string channelType, const std::shared_ptr<Connection>& connection, std::string socketPath,
    std::shared_ptr<platform::SocketChannel> socket)
    : AbstractRemoteSocketForwardingChannel(std::move(channelType), connection, std::move(socket)),
      socketPath_(std::move(socketPath)) {
    setTarget(socketPath_, 0);
}

UnixDomainSocketRemoteForwardingChannel::UnixDomainSocketRemoteForwardingChannel(
    std::string channelType, const std::shared_ptr<Connection>& connection)
    : AbstractRemoteSocketForwardingChannel(std::move(channelType), connection) {}

std::optional<std::vector<std::uint8_t>> UnixDomainSocketRemoteForwardingChannel::createChannel() {
    if (!getSocket()) throw platform::IOException("Forwarding channel has no socket");
    auto connection = getSshConnection();
    const bool allowed =
        getContext().getForwardingPolicy()->validate(connection.get(), ForwardingRole::CONNECT, ForwardingType::REMOTE,
                                                     ForwardingRequest::ofDomainSocketDestination(socketPath_));
    if (!allowed) {
        if (Log::isDebugEnabled()) {
            auto protocol = getConnectionProtocol();
            Log::debug("Forwarding policy has denied " + (protocol ? protocol->getUsername() : std::string()) +
                       " from opening a " + getChannelType() + " forwarding channel to " + socketPath_);
        }
        cleanupSocket();  // never throws
        throw platform::IOException("Cannot create channel because access has been denied by forwarding policy");
    }
    common::util::ByteArrayWriter writer(32 + socketPath_.size());
    writer.writeString(socketPath_);
    writer.writeString(std::string());
    return writer.toByteArray();
}

std::optional<std::vector<std::uint8_t>> UnixDomainSocketRemoteForwardingChannel::openChannel(
    const std::optional<std::vector<std::uint8_t>>& requestData) {
    return openOrRefuse([&]() -> std::optional<std::vector<std::uint8_t>> {
        static const std::vector<std::uint8_t> none;
        common::util::ByteArrayReader reader(requestData ? std::span<const std::uint8_t>(*requestData)
                                                         : std::span<const std::uint8_t>(none));
        const std::string boundPath = reader.readString();
        reader.readString();  // reserved

        auto protocol = getConnectionProtocol();
        if (!protocol) throw platform::IOException("Channel has no connection");
        // The peer can only name one of our forwards; what is connected is that forward's own
        // destination. Paths match as exact text, and TCP forwards never match.
        std::shared_ptr<common::forwarding::ForwardingHandle> match;
        for (const auto& handle : ForwardingManager::getRemoteBinds(*protocol)) {
            const auto& request = handle->request();
            if (request.protocol() != ForwardingRequest::Protocol::DOMAIN_SOCKETS || !request.hasBindPath()) continue;
            if (request.bindPath() == boundPath) {
                match = handle;
                break;
            }
        }
        if (!match) {
            throw ChannelOpenException(std::string("Remote forwarding not available"),
                                       ChannelOpenException::ADMINISTRATIVELY_PROHIBITED);
        }
        socketPath_ = match->request().destinationPath();
        setTarget(socketPath_, 0);

        auto connection = getSshConnection();
        const bool allowed = getContext().getForwardingPolicy()->validate(
            connection.get(), ForwardingRole::CONNECT, ForwardingType::REMOTE,
            ForwardingRequest::ofDomainSocketDestination(socketPath_));
        requirePermission(allowed, socketPath_);

        auto socket = createSocketChannel();
        connectOrDefer(socket, std::filesystem::path(socketPath_), targetToConnect());
        Log::info("Remote forwarding socket to {} has connected [synchronously] channel={} remote={}", socketPath_,
                  getLocalId(), getRemoteId());
        setConnected();
        return std::nullopt;
    });
}

std::shared_ptr<platform::SocketChannel> UnixDomainSocketRemoteForwardingChannel::createSocketChannel() {
    auto socket = platform::SocketChannel::openUnix();
    try {
        socket->configureBlocking(false);
    } catch (...) {
        socket->close();
        throw;
    }
    setSocket(socket);
    return socket;
}

}  // namespace brenlow::ssh
