#include "brenlow/ssh/UnixDomainSocketLocalForwardingChannel.h"

#include <filesystem>
#include <utility>

#include "brenlow/ssh/Connection.h"
#include "brenlow/ssh/SshContext.h"
#include "common/forwarding/ForwardingPolicy.h"
#include "common/forwarding/ForwardingRequest.h"
#include "common/util/ByteArrayReader.h"
#include "common/util/ByteArrayWriter.h"
#include "platform/Errors.h"
#include "platform/Socket.h"

namespace brenlow::ssh {

using common::forwarding::ForwardingRequest;
using common::forwarding::ForwardingRole;
using common::forwarding::ForwardingType;

UnixDomainSocketLocalForwardingChannel::UnixDomainSocketLocalForwardingChannel(
    std::string channelType, const std::shared_ptr<Connection>& connection, std::string socketPath,
    std::shared_ptr<platform::SocketChannel> socket)
    : AbstractLocalSocketForwardingChannel(std::move(channelType), connection, std::move(socket)),
      socketPath_(std::move(socketPath)) {
    setTarget(socketPath_, 0);
}

UnixDomainSocketLocalForwardingChannel::UnixDomainSocketLocalForwardingChannel(
    std::string channelType, const std::shared_ptr<Connection>& connection)
    : AbstractLocalSocketForwardingChannel(std::move(channelType), connection) {}

std::optional<std::vector<std::uint8_t>> UnixDomainSocketLocalForwardingChannel::createChannel() {
    common::util::ByteArrayWriter writer(32 + socketPath_.size());
    writer.writeString(socketPath_);
    writer.writeString(std::string());
    writer.writeInt(0);
    return writer.toByteArray();
}

void UnixDomainSocketLocalForwardingChannel::readForwarding(common::util::ByteArrayReader& reader) {
    std::string path = reader.readString();
    reader.readString();  // reserved
    reader.readInt();     // reserved
    socketPath_ = std::move(path);
    setTarget(socketPath_, 0);
}

bool UnixDomainSocketLocalForwardingChannel::checkPermissions() {
    auto connection = getSshConnection();
    return getContext().getForwardingPolicy()->validate(connection.get(), ForwardingRole::CONNECT,
                                                        ForwardingType::LOCAL,
                                                        ForwardingRequest::ofDomainSocketDestination(socketPath_));
}

ConnectAddress UnixDomainSocketLocalForwardingChannel::createSocketAddress() {
    return std::filesystem::path(socketPath_);
}

std::shared_ptr<platform::SocketChannel> UnixDomainSocketLocalForwardingChannel::createSocketChannel() {
    auto socket = platform::SocketChannel::openUnix();
    try {
        socket->configureBlocking(false);
    } catch (...) {
        socket->close();
        throw;
    }
    return socket;
}

}  // namespace brenlow::ssh
