#pragma once
// A "direct-streamlocal@openssh.com" channel, both ends: the local-forward channel with a socket
// path in place of host and port. The opening end is made by the client's unix-socket acceptor
// with the accepted socket and the forward's destination path; the receiving end reads the path
// from the peer's open and connects to it if the forwarding policy allows it.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "brenlow/ssh/AbstractLocalSocketForwardingChannel.h"
#include "brenlow/ssh/UnixDomainSocketForwardingChannel.h"

namespace brenlow::ssh {

class UnixDomainSocketLocalForwardingChannel : public AbstractLocalSocketForwardingChannel,
                                               public UnixDomainSocketForwardingChannel {
public:
    static constexpr const char* CHANNEL_TYPE = "direct-streamlocal@openssh.com";

    // Opening end.
    UnixDomainSocketLocalForwardingChannel(std::string channelType, const std::shared_ptr<Connection>& connection,
                                           std::string socketPath, std::shared_ptr<platform::SocketChannel> socket);
    // Receiving end.
    UnixDomainSocketLocalForwardingChannel(std::string channelType, const std::shared_ptr<Connection>& connection);

    // The path, an empty string and a zero uint32.
    std::optional<std::vector<std::uint8_t>> createChannel() override;

    const std::string& getSocketPath() const noexcept { return socketPath_; }

protected:
    // The forwarding policy on a destination request for the path (CONNECT, LOCAL).
    bool checkPermissions() override;
    // The path itself: a unix-domain target needs no resolution.
    ConnectAddress createSocketAddress() override;
    // Non-blocking unix-domain; no TCP options.
    std::shared_ptr<platform::SocketChannel> createSocketChannel() override;
    // The path, then the two reserved fields, read and dropped.
    void readForwarding(common::util::ByteArrayReader& reader) override;
    std::string targetToConnect() override { return socketPath_; }

private:
    std::string socketPath_;
};

}  // namespace brenlow::ssh
