#pragma once
// Binds one connected non-blocking TCP socket to its protocol engine (the SSH transport). A
// transfer selector thread serves it: each readiness becomes a SocketReadWriteTask in the
// connection's ordered queue "SocketConnection.in", which writes, then reads, through buffers
// taken from the engine's buffer pool and held only while they keep unwritten output or
// unconsumed input.
//
// Threads: registrationCompleted and setSelectionKey on the selector thread; processReadEvent
// and processWriteEvent on the protocol executor, one task at a time (a flushNow runs the write
// task on its caller's thread, in the queue's place); flagWrite, flushNow, closeConnection,
// wantsWrite and the getters on any thread.
// Locks: processReadEvent and processWriteEvent hold the connection's own lock for their whole
// run, protocol engine calls included, so it is always taken before the engine's locks.
// closeConnection and wantsWrite take none.
//
// Ownership: the connection holds its protocol engine; an engine that keeps the connection
// (onSocketConnect) must let go of it once told onSocketClose, or hold it weakly.
#include <atomic>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "brenlow/nio/SocketHandler.h"
#include "common/util/ByteBuffer.h"
#include "platform/Resolver.h"

namespace common::ssh {
class IdleStateManager;
}
namespace common::util {
class ByteBufferPool;
}
namespace platform {
class SocketChannel;
}

namespace brenlow::nio {

class ProtocolEngine;
class SocketWriteCallback;
class SshEngine;
class SshEngineContext;

class SocketConnection : public SocketHandler, public std::enable_shared_from_this<SocketConnection> {
public:
    // Interest sets as the selector uses them.
    static constexpr std::int32_t OP_READ = 1;
    static constexpr std::int32_t OP_WRITE = 4;

    // The id of the ordered queue "SocketConnection.in", registered on first use; every socket
    // task of every connection runs in it, on its own connection's engine.
    static int socketQueue();

    SocketConnection() = default;
    ~SocketConnection() override;
    SocketConnection(const SocketConnection&) = delete;
    SocketConnection& operator=(const SocketConnection&) = delete;

    // Stores the three and reads the socket's two addresses. `engine` must outlive the
    // connection (the engine closes its connections when it shuts down); its buffer pool is held
    // shared, so a task that runs on after the engine has gone still gives buffers back safely. `initialInput` is input
    // already taken off the socket (bytes a proxy sent after its handshake reply): the protocol
    // engine sees it before anything read later. Throws platform::IOException (a
    // ClosedChannelException for a socket already closed).
    void initialize(std::shared_ptr<ProtocolEngine> protocolEngine, SshEngine& engine,
                    std::shared_ptr<platform::SocketChannel> socket, std::span<const std::uint8_t> initialInput = {});
    // The same with an explicit buffer pool instead of the engine's; for tests and for engines
    // whose context is not at hand.
    void initialize(std::shared_ptr<ProtocolEngine> protocolEngine, std::shared_ptr<common::util::ByteBufferPool> pool,
                    std::shared_ptr<platform::SocketChannel> socket, std::span<const std::uint8_t> initialInput = {});

    // SocketHandler.
    void registrationCompleted(const std::shared_ptr<platform::SelectableChannel>& channel,
                               const std::shared_ptr<platform::SelectionKey>& key,
                               const std::shared_ptr<SelectorThread>& thread) override;
    void setSelectionKey(const std::shared_ptr<platform::SelectionKey>& key) override;
    // Queues the task in "SocketConnection.in" on the protocol engine.
    void addTask(std::shared_ptr<common::ssh::ConnectionAwareTask> task) override;
    std::shared_ptr<common::ssh::Connection> getConnection() override;
    // Read and write (5).
    std::int32_t getInitialOps() override { return OP_READ | OP_WRITE; }
    // The protocol engine's name; "" before initialize.
    std::string getName() override;
    std::shared_ptr<SelectorThread> getSelectorThread() override;
    bool processReadEvent() override;
    bool processWriteEvent() override;
    void setThread(std::shared_ptr<SelectorThread> thread) override;
    bool wantsRead() override { return true; }
    // True while unwritten output is kept, else the protocol engine's wantsToWrite. Takes no
    // lock, so the selector thread never waits on a busy connection.
    bool wantsWrite() override;

    // Asks the selector thread to arm read and write interest (the protocol engine has queued
    // output). Any thread; nothing once the key is invalid.
    void flagWrite();
    // Writes the engine's queued output on the calling thread, as the current task of the
    // socket's ordered queue, when that queue is idle; otherwise the same as flagWrite. What the
    // socket does not take waits for the selector as after any write task. Call with no lock held
    // that a read task may take; any thread but a selector thread.
    void flushNow();
    // Closes the socket (once), then, when asked, tells the protocol engine onSocketClose. Later
    // calls do nothing. Never throws beyond what the engine's onSocketClose throws.
    void closeConnection(bool closeProtocolEngine = true);
    bool isClosed() const noexcept { return closed_.load(); }

    // The socket exists and is open and the protocol engine is connected.
    bool isConnected();
    // True on the selector thread serving the socket; blocking channel sends refuse to run there.
    bool isSelectorThread();
    // The idle-state registry of the serving selector thread. Throws
    // platform::IllegalStateException before setThread.
    common::ssh::IdleStateManager& getIdleStates();

    std::shared_ptr<platform::SocketChannel> getSocketChannel() const { return socketChannel_; }
    std::shared_ptr<ProtocolEngine> getProtocolEngine() const { return protocolEngine_; }
    std::shared_ptr<platform::SelectionKey> getSelectionKey();
    // The engine that registered the socket; null when initialized with a pool of its own.
    SshEngine* getEngine() const noexcept { return engine_; }
    // Read by initialize and kept after the socket closes. Throw platform::IllegalStateException
    // before initialize.
    platform::InetSocketAddress getRemoteAddress() const;
    platform::InetSocketAddress getLocalAddress() const;

private:
    void initializeWith(std::shared_ptr<ProtocolEngine> protocolEngine, std::shared_ptr<platform::SocketChannel> socket,
                        std::span<const std::uint8_t> initialInput);
    // Writes what the engine has queued, a few buffers at most; true once the connection is
    // closed. The caller holds mutex_.
    bool writeLocked();
    // Closes the connection for a failure on the socket; always true.
    bool failLocked(std::exception_ptr failure, const char* during);
    // Gives back or keeps the drained write buffer; runs the callbacks once it is all written.
    void releaseWriteBuffer();
    // Gives back or keeps the drained read buffer.
    void releaseReadBuffer();

    // Set by initialize, before the socket is registered; constant afterwards.
    std::shared_ptr<platform::SocketChannel> socketChannel_;
    std::shared_ptr<ProtocolEngine> protocolEngine_;
    SshEngine* engine_ = nullptr;
    SshEngineContext* engineContext_ = nullptr;
    std::shared_ptr<common::util::ByteBufferPool> ownPool_;  // the buffer pool, kept alive
    common::util::ByteBufferPool* pool_ = nullptr;
    std::optional<platform::InetSocketAddress> remoteAddress_;
    std::optional<platform::InetSocketAddress> localAddress_;

    std::mutex threadMutex_;  // guards the two below only; never held while calling out
    std::shared_ptr<SelectorThread> selectorThread_;
    std::shared_ptr<platform::SelectionKey> selectionKey_;

    // The connection's own lock. Recursive: the protocol engine may call back into wantsWrite
    // while a read or write event holds it.
    std::recursive_mutex mutex_;
    std::unique_ptr<common::util::ByteBuffer> readBuffer_;             // guarded by mutex_; kept compacted
    std::unique_ptr<common::util::ByteBuffer> writeBuffer_;            // guarded by mutex_; kept compacted
    std::deque<std::shared_ptr<SocketWriteCallback>> writeCallbacks_;  // guarded by mutex_

    std::atomic<bool> closed_{false};
    std::atomic<bool> outputKept_{false};  // the write buffer holds bytes not yet on the socket
    // A write task is queued and has not started: it will take whatever is queued by then, so a
    // second one would only cost a wake-up.
    std::atomic<bool> writeTaskQueued_{false};
};

}  // namespace brenlow::nio
