#pragma once
// A "direct-tcpip" channel (RFC 4254 section 7.2), both ends. The opening end is made by a
// listening acceptor with the socket it accepted and the forward's destination; the receiving
// end by the connection service's channel factory when the peer opens one, which then connects
// to the target the peer names if the forwarding policy allows it.
//
// To confine targets, a subclass overrides checkPermissions (the target host and port are set,
// and getResolvedTarget is the very address that will be connected), or openChannel to inspect
// the request first and then hand the same data to this openChannel.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "brenlow/ssh/AbstractLocalSocketForwardingChannel.h"
#include "brenlow/ssh/TCPForwardingChannel.h"

namespace brenlow::ssh {

class LocalForwardingChannel : public AbstractLocalSocketForwardingChannel, public TCPForwardingChannel {
public:
    static constexpr const char* CHANNEL_TYPE = "direct-tcpip";

    // Opening end: the accepted socket and the destination the peer is to connect to.
    LocalForwardingChannel(std::string channelType, const std::shared_ptr<Connection>& connection,
                           std::string targetHost, std::int32_t targetPort,
                           std::shared_ptr<platform::SocketChannel> socket);
    // Receiving end: target and socket come with the peer's open.
    LocalForwardingChannel(std::string channelType, const std::shared_ptr<Connection>& connection);

    // Target host, target port, and the accepted socket's remote address and port.
    std::optional<std::vector<std::uint8_t>> createChannel() override;

protected:
    // The forwarding policy's verdict on a LOCAL CONNECT to the target host and port.
    bool checkPermissions() override;
    // Resolves the target host (platform::UnknownHostException when it names nothing);
    // platform::IOException for a port outside 0 to 65535.
    ConnectAddress createSocketAddress() override;
    // Non-blocking, TCP_NODELAY on, of the resolved address's family.
    std::shared_ptr<platform::SocketChannel> createSocketChannel() override;
    // Host, port and originator address; the originator port is read and dropped.
    void readForwarding(common::util::ByteArrayReader& reader) override;
    std::string targetToConnect() override;
};

}  // namespace brenlow::ssh
