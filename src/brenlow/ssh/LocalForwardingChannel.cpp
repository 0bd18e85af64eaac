#include "brenlow/ssh/LocalForwardingChannel.h"

#include <utility>

#include "brenlow/ssh/Connection.h"
#include "brenlow/ssh/SshContext.h"
#include "common/forwarding/ForwardingPolicy.h"
#include "common/forwarding/ForwardingRequest.h"
#include "common/util/ByteArrayReader.h"
#include "common/util/ByteArrayWriter.h"
#include "platform/Errors.h"
#include "platform/Resolver.h"
#include "platform/Socket.h"

namespace brenlow::ssh {

using common::forwarding::ForwardingRequest;
using common::forwarding::ForwardingRole;
using common::forwarding::ForwardingType;

LocalForwardingChannel::LocalForwardingChannel(std::string channelType, const std::shared_ptr<Connection>& connection,
                                               std::string targetHost, std::int32_t targetPort,
                                               std::shared_ptr<platform::SocketChannel> socket)
    : AbstractLocalSocketForwardingChannel(std::move(channelType), connection, std::move(socket)) {
    setTarget(std::move(targetHost), targetPort);
}

LocalForwardingChannel::LocalForwardingChannel(std::string channelType, const std::shared_ptr<Connection>& connection)
    : AbstractLocalSocketForwardingChannel(std::move(channelType), connection) {}

std::optional<std::vector<std::uint8_t>> LocalForwardingChannel::createChannel() {
    auto socket = getSocket();
    if (!socket) throw platform::IOException("Forwarding channel has no socket");
    const auto remote = socket->getRemoteAddress();
    const std::string originator = remote.address.getHostAddress();
    common::util::ByteArrayWriter writer(64);
    writer.writeString(getTargetHost());
    writer.writeInt(static_cast<std::uint32_t>(getTargetPort()));
    writer.writeString(originator);
    writer.writeInt(static_cast<std::uint32_t>(remote.port));
    setOriginatorAddress(originator);
    return writer.toByteArray();
}

void LocalForwardingChannel::readForwarding(common::util::ByteArrayReader& reader) {
    std::string host = reader.readString();
    const auto port = static_cast<std::int32_t>(reader.readInt());
    std::string originator = reader.readString();
    reader.readInt();  // the originator port is not kept
    setTarget(std::move(host), port);
    setOriginatorAddress(std::move(originator));
}

bool LocalForwardingChannel::checkPermissions() {
    auto connection = getSshConnection();
    return getContext().getForwardingPolicy()->validate(
        connection.get(), ForwardingRole::CONNECT, ForwardingType::LOCAL,
        ForwardingRequest::ofTcpDestination(getTargetHost(), getTargetPort()));
}

ConnectAddress LocalForwardingChannel::createSocketAddress() {
    if (getTargetPort() < 0 || getTargetPort() > 65535)
        throw platform::IOException("Invalid port " + std::to_string(getTargetPort()));
    return platform::InetSocketAddress{platform::Resolver::current()->resolveFirst(getTargetHost()), getTargetPort()};
}

std::shared_ptr<platform::SocketChannel> LocalForwardingChannel::createSocketChannel() {
    const auto target = getResolvedTarget();
    auto socket =
        platform::SocketChannel::open(target ? target->address.family() : platform::InetAddress::Family::IPv4);
    try {
        socket->configureBlocking(false);
        socket->setTcpNoDelay(true);
    } catch (...) {
        socket->close();
        throw;
    }
    return socket;
}

std::string LocalForwardingChannel::targetToConnect() {
    return getTargetHost() + ":" + std::to_string(getTargetPort());
}

}  // namespace brenlow::ssh
