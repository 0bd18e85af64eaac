#pragma once
// A "forwarded-streamlocal@openssh.com" channel, both ends: the remote-forward channel with a
// socket path in place of host and port. The listening end (the server's listener for a peer's
// remote unix-socket forward) opens it for each accepted connection; the receiving end matches
// the path against the connection's remote unix-socket forwards by exact text and connects to
// that forward's destination path if the forwarding policy allows it.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "brenlow/ssh/AbstractRemoteSocketForwardingChannel.h"
#include "brenlow/ssh/UnixDomainSocketForwardingChannel.h"

namespace brenlow::ssh {

class UnixDomainSocketRemoteForwardingChannel : public AbstractRemoteSocketForwardingChannel,
                                                public UnixDomainSocketForwardingChannel {
public:
    static constexpr const char* CHANNEL_TYPE = "forwarded-streamlocal@openssh.com";

    // Listening end: the listening request's bind path and the accepted socket.
    UnixDomainSocketRemoteForwardingChannel(std::string channelType, const std::shared_ptr<Connection>& connection,
                                            std::string socketPath, std::shared_ptr<platform::SocketChannel> socket);
    // Receiving end.
    UnixDomainSocketRemoteForwardingChannel(std::string channelType, const std::shared_ptr<Connection>& connection);

    // The path and an empty string. When the policy refuses, the accepted socket is closed and
    // platform::IOException "Cannot create channel because access has been denied by forwarding
    // policy" is thrown, so no open is sent.
    std::optional<std::vector<std::uint8_t>> createChannel() override;
    // ChannelOpenException reason 1 "Remote forwarding not available" / "User does not have
    // permission", reason 2 with the failure's text for a failed connect.
    std::optional<std::vector<std::uint8_t>> openChannel(
        const std::optional<std::vector<std::uint8_t>>& requestData) override;

    const std::string& getSocketPath() const noexcept { return socketPath_; }

protected:
    // A new non-blocking unix-domain socket, stored as the channel's socket.
    virtual std::shared_ptr<platform::SocketChannel> createSocketChannel();
    std::string targetToConnect() override { return socketPath_; }

private:
    std::string socketPath_;
};

}  // namespace brenlow::ssh
