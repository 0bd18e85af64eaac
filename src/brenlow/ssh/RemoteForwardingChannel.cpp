#include "brenlow/ssh/RemoteForwardingChannel.h"

#include <utility>

#include "brenlow/nio/SshEngine.h"
#include "brenlow/ssh/ChannelOpenException.h"
#include "brenlow/ssh/Connection.h"
#include "brenlow/ssh/ConnectionProtocol.h"
#include "brenlow/ssh/ForwardingManager.h"
#include "brenlow/ssh/SshContext.h"
#include "brenlow/ssh/WriteOperationRequest.h"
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

RemoteForwardingChannel::RemoteForwardingChannel(std::string channelType, const std::shared_ptr<Connection>& connection,
                                                 std::string boundAddress, std::int32_t boundPort,
                                                 std::shared_ptr<platform::SocketChannel> socket)
    : AbstractRemoteSocketForwardingChannel(std::move(channelType), connection, std::move(socket)) {
    setTarget(std::move(boundAddress), boundPort);
}

RemoteForwardingChannel::RemoteForwardingChannel(std::string channelType, const std::shared_ptr<Connection>& connection)
    : AbstractRemoteSocketForwardingChannel(std::move(channelType), connection) {}

std::optional<std::vector<std::uint8_t>> RemoteForwardingChannel::createChannel() {
    auto socket = getSocket();
    if (!socket) throw platform::IOException("Forwarding channel has no socket");
    auto connection = getSshConnection();
    const bool allowed = getContext().getForwardingPolicy()->validate(
        connection.get(), ForwardingRole::CONNECT, ForwardingType::REMOTE,
        ForwardingRequest::ofTcpDestination(getTargetHost(), getTargetPort()));
    if (!allowed) {
        if (Log::isDebugEnabled()) {
            auto protocol = getConnectionProtocol();
            Log::debug("Forwarding policy has " + std::string("denied") + " " +
                       (protocol ? protocol->getUsername() : std::string()) + " from opening" +
                       " a local forwarding channel to " + getTargetHost() + ":" + std::to_string(getTargetPort()));
        }
        cleanupSocket();  // never throws
        throw platform::IOException("Cannot create channel because access has been denied by forwarding policy");
    }

    const auto remote = socket->getRemoteAddress();
    const std::string originator = remote.address.getHostAddress();
    common::util::ByteArrayWriter writer(64);
    if (getChannelType() != X11_CHANNEL_TYPE) {
        writer.writeString(getTargetHost());
        writer.writeInt(static_cast<std::uint32_t>(getTargetPort()));
    }
    writer.writeString(originator);
    writer.writeInt(static_cast<std::uint32_t>(remote.port));
    setOriginatorAddress(originator);
    return writer.toByteArray();
}

std::optional<std::vector<std::uint8_t>> RemoteForwardingChannel::openChannel(
    const std::optional<std::vector<std::uint8_t>>& requestData) {
    return openOrRefuse([&] { return connectToForward(requestData); });
}

std::optional<std::vector<std::uint8_t>> RemoteForwardingChannel::connectToForward(
    const std::optional<std::vector<std::uint8_t>>& requestData) {
    static const std::vector<std::uint8_t> none;
    common::util::ByteArrayReader reader(requestData ? std::span<const std::uint8_t>(*requestData)
                                                     : std::span<const std::uint8_t>(none));
    const std::string connectedAddress = reader.readString();
    const std::int64_t connectedPort = reader.readInt();
    setOriginatorAddress(reader.readString());
    reader.readInt();  // the originator port is not kept

    auto connection = getSshConnection();
    if (!connection) throw platform::IOException("Channel has no connection");
    std::shared_ptr<common::forwarding::ForwardingHandle> match;
    for (const auto& handle : ForwardingManager::attached(ForwardingType::REMOTE, *connection)) {
        const auto& request = handle->request();
        if (request.protocol() != ForwardingRequest::Protocol::TCP) continue;
        const int boundPort = handle->boundPort().value_or(0);
        Log::debug("Matching forward:  {} against {}:{}", request.bindName(), boundPort, connectedPort);
        if (request.bindAddress() == connectedAddress && boundPort == connectedPort) {
            match = handle;
            break;
        }
    }
    if (!match) {
        throw ChannelOpenException(std::string("Remote forwarding not available"),
                                   ChannelOpenException::ADMINISTRATIVELY_PROHIBITED);
    }
    setTarget(match->request().destinationAddress(), match->request().destinationPort());

    const bool allowed = getContext().getForwardingPolicy()->validate(
        connection.get(), ForwardingRole::CONNECT, ForwardingType::REMOTE,
        ForwardingRequest::ofTcpDestination(getTargetHost(), getTargetPort()));
    requirePermission(allowed, getTargetHost() + ":" + std::to_string(getTargetPort()));

    if (getTargetPort() < 0 || getTargetPort() > 65535)
        throw platform::IOException("Invalid port " + std::to_string(getTargetPort()));
    const platform::InetSocketAddress address{platform::Resolver::current()->resolveFirst(getTargetHost()),
                                              getTargetPort()};
    auto socket = createSocketChannel(address.address.family());
    connectOrDefer(socket, address, targetToConnect());
    Log::info("Remote forwarding socket to {}:{} has connected [synchronously] channel={} remote={}", getTargetHost(),
              getTargetPort(), getLocalId(), getRemoteId());
    setConnected();
    return std::nullopt;
}

std::shared_ptr<platform::SocketChannel> RemoteForwardingChannel::createSocketChannel(
    platform::InetAddress::Family family) {
    auto socket = platform::SocketChannel::open(family);
    try {
        socket->configureBlocking(false);
        socket->setTcpNoDelay(true);
    } catch (...) {
        socket->close();
        throw;
    }
    setSocket(socket);
    return socket;
}

std::string RemoteForwardingChannel::targetToConnect() {
    return getTargetHost() + ":" + std::to_string(getTargetPort());
}

}  // namespace brenlow::ssh
