#pragma once
// A channel joined to one non-blocking socket, the base of every forwarding channel. It is at the
// same time a channel and a socket handler of the engine: the engine's transfer threads report
// the socket's readiness to it, and it moves bytes through two caches, the socket cache (peer
// data on its way to the socket; the channel's own cache, charging the local window as it is
// written out) and the channel cache (socket bytes on their way to the peer).
//
// Threads:
// - Socket reads and writes run in the engine's read/write tasks on the connection service's
//   queue keyed by the local id ANDed with 0xF0F00000 (addTask).
// - Channel data tasks and the socket's EOF or failure task run on the service's outgoing queue,
//   in the order they were queued, so the channel EOF follows every byte read before it.
// - Interest changes and the socket shutdown run as operations on the socket's selector thread;
//   registrationCompleted runs there too.
// Locks: the channel's lock guards the close decision (canClose, evaluateClosure); each cache's
// own lock guards its operations. Order: channel -> channel cache, and socket cache -> local
// window (a write charges the window under the cache's lock). socketMutex_ guards only the
// socket, selector thread and key pointers and is taken alone.
//
// Reading pauses while the channel cache is full: the read that finds no room suspends it, the
// readiness reports that follow are absorbed on the selector thread (addTask), and the data task
// that makes room re-arms read interest.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "brenlow/nio/SocketHandler.h"
#include "brenlow/ssh/ForwardingChannel.h"
#include "brenlow/ssh/ForwardingDataWindow.h"
#include "platform/Resolver.h"

namespace platform {
class SocketChannel;
}

namespace brenlow::nio {
class SshEngine;
}

namespace common::forwarding {
class ForwardingPolicy;
}

namespace brenlow::ssh {

class Connection;

// What a forwarding channel connects its socket to: a TCP address and port, or a unix-domain
// socket path.
using ConnectAddress = std::variant<platform::InetSocketAddress, std::filesystem::path>;

class SocketForwardingChannel : public ForwardingChannel, public brenlow::nio::SocketHandler {
public:
    // Sizes from the forwarding policy of the connection's context; the local window asks for an
    // adjustment once half of it is spent, or at the policy's minimum when that is higher, and
    // the adjustment gives back everything spent. Throws platform::IllegalArgumentException for a
    // null connection.
    SocketForwardingChannel(std::string channelType, const std::shared_ptr<Connection>& connection);
    ~SocketForwardingChannel() override;

    using ChannelNG::close;
    using ChannelNG::getConnection;
    using ChannelNG::log;

    // ---- Socket handler side, called by the engine.
    void registrationCompleted(const std::shared_ptr<platform::SelectableChannel>& channel,
                               const std::shared_ptr<platform::SelectionKey>& key,
                               const std::shared_ptr<brenlow::nio::SelectorThread>& thread) override;
    void setSelectionKey(const std::shared_ptr<platform::SelectionKey>& key) override;
    // Absorbs a read-only readiness while reading is suspended (see the header comment).
    void addTask(std::shared_ptr<common::ssh::ConnectionAwareTask> task) override;
    std::shared_ptr<common::ssh::Connection> getConnection() override;
    std::int32_t getInitialOps() override;
    std::string getName() override { return getChannelType(); }
    std::shared_ptr<brenlow::nio::SelectorThread> getSelectorThread() override;
    bool processReadEvent() override;
    bool processWriteEvent() override;
    void setThread(std::shared_ptr<brenlow::nio::SelectorThread> thread) override;
    // False while reading is suspended on a full channel cache.
    bool wantsRead() override;
    bool wantsWrite() override;

    // ---- Channel hooks.
    bool canClose() override;
    std::shared_ptr<CachingDataWindow> createCache(std::int32_t maximumWindowSpace) override;
    void log() override;
    void onChannelClosed() override;
    void onChannelClosing() override {}
    void onChannelData(std::span<const std::uint8_t> data) override;
    void onChannelFree() override {}
    void onChannelOpen() override {}
    void onChannelRequest(const std::string& requestType, bool wantReply,
                          const std::optional<std::vector<std::uint8_t>>& data) override;
    // Throws platform::IllegalStateException "Extended data is not supported on forwarding channels".
    void onExtendedData(std::span<const std::uint8_t> data, std::int32_t type) override;
    void onLocalEOF() override;
    void onRemoteClose() override;
    void onRemoteEOF() override;

    // ---- Channel side.
    // Asks the selector thread to arm write interest while the socket cache holds bytes (and
    // read interest unless reading is suspended). Nothing before the registration completed.
    void changeInterestedOps();
    // Closes the socket on its selector thread (at once when it was never registered).
    void shutdownSocket();
    void cleanupSocket();
    // Marks the close pending and closes once canClose allows and both directions have ended:
    // the peer's EOF has come and ours has been sent (or the socket can no longer be written).
    void evaluateClosure();

    std::shared_ptr<platform::SocketChannel> getSocket() const;
    std::shared_ptr<ForwardingDataWindow> getSocketCache();
    const std::shared_ptr<ForwardingDataWindow>& getChannelCache() const noexcept { return channelCache_; }
    bool isSocketClosed() const noexcept { return socketClosed_.load(); }
    bool isClosePending() const noexcept { return closePending_.load(); }
    std::int64_t getBytesIn() const noexcept { return bytesIn_.load(); }
    std::int64_t getBytesOut() const noexcept { return bytesOut_.load(); }

protected:
    // Called on the selector thread once the socket's registration completed. Default: nothing.
    virtual void onRegistrationComplete() {}

    void setSocket(std::shared_ptr<platform::SocketChannel> socket);
    // The engine the context serves its sockets with; platform::IOException when there is none.
    brenlow::nio::SshEngine& getEngine() const;
    std::shared_ptr<brenlow::nio::SocketHandler> selfAsHandler();

    // A deferred connect, for the end that connects out: completes it (a connect that keeps
    // saying "not yet" is given up after a bounded wait) and answers the peer's open with a
    // confirmation, or with open failure "Connection failed." and the socket closed. Every
    // failure answers, so the peer is never left waiting. `connected` and `failed` write the
    // channel kind's own log lines. Call it holding the channel's lock.
    void answerDeferredConnect(const std::function<void()>& connected,
                               const std::function<void(const std::string& reason)>& failed);
    // The receiving end's openChannel around `open`: a refusal (ChannelOpenException) or a
    // deferred connect (WriteOperationRequest) passes as it is; any other failure closes the
    // half-made socket and refuses with reason 2 and the failure's message.
    std::optional<std::vector<std::uint8_t>> openOrRefuse(
        const std::function<std::optional<std::vector<std::uint8_t>>()>& open);
    // The forwarding policy's answer, logged at DEBUG; refused throws ChannelOpenException
    // "User does not have permission" (reason 1).
    void requirePermission(bool allowed, const std::string& target);
    // Connects the socket (TCP, or unix-domain for a path) to the address and returns once it
    // connected at once; otherwise hands it to the engine's connect thread, whose finishConnect
    // answers the open, and throws WriteOperationRequest so the open is answered later.
    void connectOrDefer(const std::shared_ptr<platform::SocketChannel>& socket, const ConnectAddress& address,
                        const std::string& target);

    // Once the open is confirmed: hands the socket to the engine; an open channel whose socket
    // nobody would serve is closed. `failed` logs the failure.
    void registerConfirmedSocket(const std::function<void(std::exception_ptr)>& failed);

private:
    class QueueChannelDataTask;

    static std::shared_ptr<common::forwarding::ForwardingPolicy> policyOf(
        const std::shared_ptr<Connection>& connection);
    // Runs on the selector thread: sets the key's interest from the caches' state.
    void applyInterest();
    std::int32_t interestNow();
    // Queues work on the connection service's outgoing queue; false when it could not.
    bool queueOutgoing(std::function<void()> work);
    void queueEndOfSocket(const char* reason);
    void closeAfterWriteFailure();
    bool peerFinished() const;
    bool readyToClose();
    bool isSocketWritable() const;
    // The peer's EOF passed on as a half-close of the socket once its bytes are all written.
    void shutdownOutputAfterPeerEOF(ForwardingDataWindow::Guard& held, platform::SocketChannel& socket);
    void sendSocketBytes(std::int32_t count);

    std::shared_ptr<ForwardingDataWindow> channelCache_;
    std::atomic<bool> socketClosed_{false};
    std::atomic<bool> closePending_{false};
    std::atomic<bool> writeFailed_{false};
    std::atomic<std::int64_t> bytesIn_{0};
    std::atomic<std::int64_t> bytesOut_{0};

    mutable std::mutex socketMutex_;
    std::shared_ptr<platform::SocketChannel> socket_;               // guarded by socketMutex_
    std::shared_ptr<brenlow::nio::SelectorThread> selectorThread_;  // guarded by socketMutex_
    std::shared_ptr<platform::SelectionKey> key_;                   // guarded by socketMutex_
};

}  // namespace brenlow::ssh
