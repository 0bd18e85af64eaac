#pragma once
// A "forwarded-tcpip" channel (RFC 4254 section 7.2), both ends. The listening end is made by a
// listening acceptor with the socket it accepted and the forward's bound address and port, and
// opens the channel to the peer. The receiving end is made by the channel factory of the side
// that asked for the forward: it finds among the connection's remote forwards the one the
// peer's open names, and connects to that forward's local destination if the forwarding policy
// allows it. The peer never chooses what is connected; it can only name one of our forwards.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "brenlow/ssh/AbstractRemoteSocketForwardingChannel.h"
#include "brenlow/ssh/TCPForwardingChannel.h"
#include "platform/Resolver.h"

namespace brenlow::ssh {

class RemoteForwardingChannel : public AbstractRemoteSocketForwardingChannel, public TCPForwardingChannel {
public:
    static constexpr const char* CHANNEL_TYPE = "forwarded-tcpip";
    static constexpr const char* X11_CHANNEL_TYPE = "x11";

    // Listening end: the forward's bound address and port, and the accepted socket.
    RemoteForwardingChannel(std::string channelType, const std::shared_ptr<Connection>& connection,
                            std::string boundAddress, std::int32_t boundPort,
                            std::shared_ptr<platform::SocketChannel> socket);
    // Receiving end: the target comes from the forward the peer's open names.
    RemoteForwardingChannel(std::string channelType, const std::shared_ptr<Connection>& connection);

    // Listening end: the bound address and port, then the accepted socket's remote address and
    // port ("x11": only the latter two). When the forwarding policy refuses, the accepted socket
    // is closed and platform::IOException "Cannot create channel because access has been denied
    // by forwarding policy" is thrown, so no open is sent.
    std::optional<std::vector<std::uint8_t>> createChannel() override;
    // Receiving end. No response data when the socket connected at once; WriteOperationRequest
    // while the connect is under way. ChannelOpenException reason 1 "Remote forwarding not
    // available" when no remote forward matches, reason 1 "User does not have permission" when
    // the policy refuses the target, reason 2 with the failure's message for anything else.
    std::optional<std::vector<std::uint8_t>> openChannel(
        const std::optional<std::vector<std::uint8_t>>& requestData) override;

protected:
    // A new non-blocking TCP socket with TCP_NODELAY on, of the target's address family, stored
    // as the channel's socket.
    virtual std::shared_ptr<platform::SocketChannel> createSocketChannel(platform::InetAddress::Family family);
    std::string targetToConnect() override;

private:
    std::optional<std::vector<std::uint8_t>> connectToForward(
        const std::optional<std::vector<std::uint8_t>>& requestData);
};

}  // namespace brenlow::ssh
