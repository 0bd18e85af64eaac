#pragma once
// The end of a remote forward's channel that does not depend on the kind of socket. On the
// receiving end (the side that asked the peer to listen) the concrete class connects a
// non-blocking socket to the forward's local target and, when that connect cannot complete at
// once, leaves the open unanswered until the engine's connect thread calls finishConnect. On
// both ends the open channel's socket is then handed to the engine's transfer threads.
//
// Threads: finishConnect runs on a connect selector thread and holds the channel's lock while it
// completes the connect and answers the open (the lock is recursive, so the confirmation's hooks
// take it again); the open hooks run where the connection service handles the open's answer.
#include <atomic>
#include <memory>
#include <string>

#include "brenlow/nio/ClientConnector.h"
#include "brenlow/ssh/SocketForwardingChannel.h"

namespace brenlow::ssh {

class AbstractRemoteSocketForwardingChannel : public SocketForwardingChannel, public brenlow::nio::ClientConnector {
public:
    // The listening end passes the socket it accepted; the receiving end none.
    AbstractRemoteSocketForwardingChannel(std::string channelType, const std::shared_ptr<Connection>& connection,
                                          std::shared_ptr<platform::SocketChannel> socket = nullptr);

    // Completes the deferred connect and answers the peer's open: a confirmation without extra
    // data, or the open failure reason 2 "Connection failed." (which frees the channel and closes
    // the socket). Without a socket nothing happens; a second call only logs.
    void finishConnect(const std::shared_ptr<platform::SelectionKey>& key) override;
    // Hands the socket to the engine's transfer threads. When that fails the channel is closed,
    // since nothing would ever serve its socket.
    void onChannelOpenConfirmation() override;
    // The peer refused our open: the accepted socket is closed.
    void onChannelOpenFailure() override;

    bool isConnected() const noexcept { return connected_.load(); }

protected:
    void onRegistrationComplete() override;
    // Marks the connect completed without finishConnect (it completed at once).
    void setConnected() noexcept { connected_.store(true); }

    // The target as it appears in log lines.
    virtual std::string targetToConnect() = 0;

private:
    std::atomic<bool> connected_{false};
};

}  // namespace brenlow::ssh
