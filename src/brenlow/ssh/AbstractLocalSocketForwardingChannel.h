#pragma once
// The end of a local forward's channel that does not depend on the kind of socket. On the
// receiving end it reads the target from the peer's open, resolves it once (a TCP address, or a
// unix-domain socket path), asks the permission hook, and connects a non-blocking socket to
// exactly the address it resolved, answering the open only once the connect has completed (at
// once, or later on the engine's connect thread). On both ends the open channel's socket is then
// handed to the engine's transfer threads.
//
// Threads: openChannel runs on the connection service's task for the incoming open;
// finishConnect on a connect selector thread, holding the channel's lock while it completes the
// connect and answers the open (the lock is recursive, so the confirmation's hooks take it again).
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "brenlow/nio/ClientConnector.h"
#include "brenlow/ssh/SocketForwardingChannel.h"
#include "platform/Resolver.h"

namespace common::util {
class ByteArrayReader;
}

namespace brenlow::ssh {

class AbstractLocalSocketForwardingChannel : public SocketForwardingChannel, public brenlow::nio::ClientConnector {
public:
    // The opening end passes its accepted socket; the receiving end none.
    AbstractLocalSocketForwardingChannel(std::string channelType, const std::shared_ptr<Connection>& connection,
                                         std::shared_ptr<platform::SocketChannel> socket = nullptr);

    // No response data when the socket connected at once; WriteOperationRequest while the
    // connect is under way; ChannelOpenException reason 1 "User does not have permission" when
    // the hook refuses, reason 2 with the failure's message when anything else fails.
    std::optional<std::vector<std::uint8_t>> openChannel(
        const std::optional<std::vector<std::uint8_t>>& requestData) override;
    // Completes the deferred connect and answers the open: a confirmation, or the open failure
    // reason 2 "Connection failed.". A second call only logs.
    void finishConnect(const std::shared_ptr<platform::SelectionKey>& key) override;
    // Hands the socket to the engine's transfer threads; a failure closes the channel.
    void onChannelOpenConfirmation() override;
    // The peer refused our open: the accepted socket is closed.
    void onChannelOpenFailure() override;

    bool isConnected() const noexcept { return connected_.load(); }
    // The TCP address the target was resolved to, once, for both the check and the connect;
    // none before that and for a unix-domain target.
    std::optional<platform::InetSocketAddress> getResolvedTarget() const;

protected:
    void onRegistrationComplete() override;

    // Hooks, in this order on the receiving end: readForwarding, createSocketAddress (the one
    // resolution), checkPermissions (which may look at getResolvedTarget), createSocketChannel.
    virtual bool checkPermissions() = 0;
    virtual ConnectAddress createSocketAddress() = 0;
    // A new unconnected non-blocking socket for the resolved target.
    virtual std::shared_ptr<platform::SocketChannel> createSocketChannel() = 0;
    virtual void readForwarding(common::util::ByteArrayReader& reader) = 0;
    virtual std::string targetToConnect() = 0;

private:
    std::optional<std::vector<std::uint8_t>> connectToTarget(
        const std::optional<std::vector<std::uint8_t>>& requestData);

    std::atomic<bool> connected_{false};
    mutable std::mutex resolvedMutex_;
    std::optional<ConnectAddress> resolvedTarget_;  // guarded by resolvedMutex_
};

}  // namespace brenlow::ssh
