#include "brenlow/nio/SocketConnection.h"

#include <utility>

#include "brenlow/nio/ProtocolEngine.h"
#include "brenlow/nio/SelectorThread.h"
#include "brenlow/nio/SocketReadWriteTask.h"
#include "brenlow/nio/SocketWriteCallback.h"
#include "brenlow/nio/SshEngine.h"
#include "brenlow/nio/SshEngineContext.h"
#include "common/logger/Log.h"
#include "common/ssh/ConnectionAwareTask.h"
#include "common/ssh/ExecutorOperationQueues.h"
#include "common/util/ByteBuffer.h"
#include "common/util/ByteBufferPool.h"
#include "platform/Errors.h"
#include "platform/Selector.h"
#include "platform/Socket.h"

namespace brenlow::nio {

using common::logger::Log;
using common::util::ByteBuffer;

namespace {

// Reads one readiness event may make in a row while each fills the buffer.
constexpr int READS_PER_EVENT = 16;
// Readers waiting on what these reads deliver are woken after this many of them at most, so a
// long run of reads does not keep them, or the window they give back, waiting.
constexpr int READS_PER_WAKEUP = 4;
// Buffers one write event may write in a row while the socket takes each whole.
constexpr int WRITES_PER_EVENT = 8;

std::span<std::uint8_t> freeSpace(ByteBuffer& buffer) {
    return buffer.array().subspan(buffer.position(), buffer.remaining());
}

std::string messageOf(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        std::string message = e.what();
        return message.empty() ? "null" : message;
    } catch (...) {
        return "null";
    }
}

}  // namespace

int SocketConnection::socketQueue() {
    static const int id = common::ssh::ExecutorOperationQueues::generateUniqueQueue("SocketConnection.in");
    return id;
}

SocketConnection::~SocketConnection() = default;

void SocketConnection::initialize(std::shared_ptr<ProtocolEngine> protocolEngine, SshEngine& engine,
                                  std::shared_ptr<platform::SocketChannel> socket,
                                  std::span<const std::uint8_t> initialInput) {
    engine_ = &engine;
    engineContext_ = &engine.getContext();
    // Held, not borrowed: a task may still give buffers back after the engine has gone.
    ownPool_ = engineContext_->shareBufferPool();
    pool_ = ownPool_.get();
    initializeWith(std::move(protocolEngine), std::move(socket), initialInput);
}

void SocketConnection::initialize(std::shared_ptr<ProtocolEngine> protocolEngine,
                                  std::shared_ptr<common::util::ByteBufferPool> pool,
                                  std::shared_ptr<platform::SocketChannel> socket,
                                  std::span<const std::uint8_t> initialInput) {
    if (!pool) throw platform::NullPointerException("SocketConnection needs a buffer pool");
    ownPool_ = std::move(pool);
    pool_ = ownPool_.get();
    initializeWith(std::move(protocolEngine), std::move(socket), initialInput);
}

void SocketConnection::initializeWith(std::shared_ptr<ProtocolEngine> protocolEngine,
                                      std::shared_ptr<platform::SocketChannel> socket,
                                      std::span<const std::uint8_t> initialInput) {
    if (!protocolEngine || !socket)
        throw platform::NullPointerException("SocketConnection needs an engine and a socket");
    localAddress_ = socket->getLocalAddress();
    remoteAddress_ = socket->getRemoteAddress();
    protocolEngine_ = std::move(protocolEngine);
    socketChannel_ = std::move(socket);
    if (!initialInput.empty()) {
        std::lock_guard lock(mutex_);
        // Kept like unconsumed input, so the first event offers it before any new bytes.
        std::size_t capacity = std::max<std::size_t>(pool_->getBufferSize(), initialInput.size());
        readBuffer_ = capacity == pool_->getBufferSize() ? pool_->get() : std::make_unique<ByteBuffer>(capacity);
        readBuffer_->put(initialInput);
    }
}

platform::InetSocketAddress SocketConnection::getRemoteAddress() const {
    if (!remoteAddress_) throw platform::IllegalStateException("SocketConnection is not initialized");
    return *remoteAddress_;
}

platform::InetSocketAddress SocketConnection::getLocalAddress() const {
    if (!localAddress_) throw platform::IllegalStateException("SocketConnection is not initialized");
    return *localAddress_;
}

void SocketConnection::registrationCompleted(const std::shared_ptr<platform::SelectableChannel>&,
                                             const std::shared_ptr<platform::SelectionKey>& key,
                                             const std::shared_ptr<SelectorThread>& thread) {
    {
        std::lock_guard lock(threadMutex_);
        selectionKey_ = key;
        selectorThread_ = thread;
    }
    protocolEngine_->onSocketConnect(shared_from_this());
}

void SocketConnection::setSelectionKey(const std::shared_ptr<platform::SelectionKey>& key) {
    std::lock_guard lock(threadMutex_);
    selectionKey_ = key;
}

std::shared_ptr<platform::SelectionKey> SocketConnection::getSelectionKey() {
    std::lock_guard lock(threadMutex_);
    return selectionKey_;
}

void SocketConnection::setThread(std::shared_ptr<SelectorThread> thread) {
    std::lock_guard lock(threadMutex_);
    selectorThread_ = std::move(thread);
}

std::shared_ptr<SelectorThread> SocketConnection::getSelectorThread() {
    std::lock_guard lock(threadMutex_);
    return selectorThread_;
}

void SocketConnection::addTask(std::shared_ptr<common::ssh::ConnectionAwareTask> task) {
    protocolEngine_->addTask(socketQueue(), std::move(task));
}

std::shared_ptr<common::ssh::Connection> SocketConnection::getConnection() {
    return protocolEngine_ ? protocolEngine_->getConnection() : nullptr;
}

std::string SocketConnection::getName() {
    return protocolEngine_ ? protocolEngine_->getName() : std::string();
}

bool SocketConnection::wantsWrite() {
    // Asked on the selector thread: never wait for the connection's lock, which a read task may
    // hold for a whole key exchange.
    if (outputKept_.load()) return true;
    return protocolEngine_ ? protocolEngine_->wantsToWrite() : false;
}

bool SocketConnection::isConnected() {
    return socketChannel_ && socketChannel_->isOpen() && protocolEngine_ && protocolEngine_->isConnected();
}

bool SocketConnection::isSelectorThread() {
    auto thread = getSelectorThread();
    return thread && thread->isSelectorThread();
}

common::ssh::IdleStateManager& SocketConnection::getIdleStates() {
    auto thread = getSelectorThread();
    if (!thread) throw platform::IllegalStateException("SocketConnection has no selector thread");
    // The thread outlives its connections: its pool keeps it until every channel is closed.
    return thread->getIdleStates();
}

void SocketConnection::flagWrite() {
    auto thread = getSelectorThread();
    if (!thread) return;
    // Off the selector thread the write is queued at once, in the socket's own ordered queue:
    // waiting for the selector to be woken and to report the socket writable costs two thread
    // hand-offs per posted buffer on a bulk upload. A socket with no room keeps what the write
    // left and is armed for writing by the task.
    if (!thread->isSelectorThread() && !closed_.load()) {
        auto key = getSelectionKey();
        auto connection = getConnection();
        if (key && key->isValid() && connection) {
            if (writeTaskQueued_.exchange(true)) return;
            try {
                addTask(SocketReadWriteTask::writeNow(std::move(connection), shared_from_this(), key));
                return;
            } catch (const std::exception&) {
                // Queue refused (the executor is stopping): the selector path below still tries.
                writeTaskQueued_ = false;
            }
        }
    }
    thread->addSelectorOperation([weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self) return;
        auto key = self->getSelectionKey();
        if (key && key->isValid()) {
            Log::trace("Flag selector as READ/WRITE");
            key->interestOps(OP_READ | OP_WRITE);
        }
    });
}

void SocketConnection::flushNow() {
    auto thread = getSelectorThread();
    if (thread && !thread->isSelectorThread() && !closed_.load()) {
        auto key = getSelectionKey();
        auto connection = getConnection();
        if (key && key->isValid() && connection) {
            // A sender that writes its own packets, as a single-threaded client would, saves the
            // hand-over to a queue thread and the wake-up back once the packet is out.
            auto task = SocketReadWriteTask::writeNow(std::move(connection), shared_from_this(), key);
            try {
                if (protocolEngine_->runNowIfIdle(socketQueue(), [&] { task->run(); })) return;
            } catch (const std::exception&) {
                // The write task keeps its own failures; a refusal of the queue leaves the
                // output to the path below.
                Log::debug("Write in place failed", std::current_exception());
            }
        }
    }
    flagWrite();
}

void SocketConnection::closeConnection(bool closeProtocolEngine) {
    if (closed_.exchange(true)) return;
    if (socketChannel_ && socketChannel_->isOpen()) {
        Log::trace("Closing socket");
        socketChannel_->close();
    }
    if (closeProtocolEngine && protocolEngine_) {
        Log::trace("Closing protocol engine");
        protocolEngine_->onSocketClose();
    }
}

bool SocketConnection::processWriteEvent() {
    std::lock_guard lock(mutex_);
    Log::trace("Processing socket WRITE event");
    if (writeLocked()) return true;
    if (!readBuffer_) return !isConnected();
    bool result = false;
    try {
        // Input the engine left unconsumed is offered again after every write.
        readBuffer_->flip();
        if (readBuffer_->hasRemaining()) protocolEngine_->onSocketRead(*readBuffer_);
        result = !isConnected();
    } catch (...) {
        result = failLocked(std::current_exception(), "read");
    }
    releaseReadBuffer();
    return result;
}

bool SocketConnection::writeLocked() {
    // Cleared before the engine is asked for output: what is posted from now on needs a task of
    // its own, what was posted before goes out with this one.
    writeTaskQueued_ = false;
    if (!socketChannel_ || !socketChannel_->isOpen()) return true;

    bool result = false;
    bool writeDrained = false;
    try {
        // While the socket takes whole buffers and the engine has more, writing on at once saves
        // the selector round trip (arm, wake-up, task) per buffer on a bulk upload. A few buffers
        // at most, so one busy socket does not hold its task for long.
        for (int pass = 1;; ++pass) {
            if (!writeBuffer_) writeBuffer_ = pool_->get();
            // A kept buffer is never refilled: new output is asked for once the old is all out.
            if (writeBuffer_->position() == 0 && protocolEngine_->isConnected()) {
                auto callback = protocolEngine_->onSocketWrite(*writeBuffer_);
                if (callback) writeCallbacks_.push_back(std::move(callback));
            }
            writeBuffer_->flip();
            writeDrained = true;
            if (!socketChannel_->isOpen()) {
                result = true;
                break;
            }
            if (writeBuffer_->hasRemaining()) {
                std::size_t written = socketChannel_->write(
                    writeBuffer_->array().subspan(writeBuffer_->position(), writeBuffer_->remaining()));
                writeBuffer_->position(writeBuffer_->position() + written);
                if (Log::isTraceEnabled()) Log::trace("Written {} bytes to socket", written);
            }
            if (pass == WRITES_PER_EVENT || writeBuffer_->hasRemaining() || !protocolEngine_->isConnected() ||
                !protocolEngine_->wantsToWrite())
                break;
            releaseWriteBuffer();
            writeDrained = false;
        }
    } catch (...) {
        if (writeBuffer_ && !writeDrained) writeBuffer_->flip();
        writeDrained = writeBuffer_ != nullptr;
        result = failLocked(std::current_exception(), "write");
    }
    if (writeDrained) releaseWriteBuffer();
    return result;
}

bool SocketConnection::failLocked(std::exception_ptr failure, const char* during) {
    Log::trace("Connection closed on socket {}", during);
    Log::debug("Connection error", failure);
    if (protocolEngine_) protocolEngine_->onSocketFailure(failure);
    try {
        closeConnection(true);
    } catch (...) {
        // The connection is going either way; its engine's close failure is only logged.
        Log::debug("Protocol engine failed to close", std::current_exception());
    }
    return true;
}

bool SocketConnection::processReadEvent() {
    std::lock_guard lock(mutex_);
    Log::trace("Processing socket READ event");
    // A kept read buffer stays as it is: it holds input, so it would be retained anyway.
    if (!isConnected()) return true;

    bool result = false;
    bool readDrained = false;
    protocolEngine_->onSocketReadsBegin();
    try {
        // A read that fills the buffer most likely left more behind: reading on at once saves the
        // selector round trip (interest off, wake-up, re-arm) per buffer on a bulk download. A few
        // buffers at most, so one busy socket does not hold its task for long.
        for (int pass = 1;; ++pass) {
            if (!readBuffer_) readBuffer_ = pool_->get();
            const std::span<std::uint8_t> room = freeSpace(*readBuffer_);
            std::ptrdiff_t count = socketChannel_->read(room);
            if (count > 0) readBuffer_->position(readBuffer_->position() + static_cast<std::size_t>(count));
            readBuffer_->flip();
            readDrained = true;
            if (Log::isTraceEnabled()) Log::trace("Read {} bytes from socket", count);
            if (count == platform::SocketChannel::END_OF_STREAM) {
                Log::trace("Received EOF from remote host");
                closeConnection(true);
                result = true;
                break;
            }
            if (readBuffer_->hasRemaining()) protocolEngine_->onSocketRead(*readBuffer_);
            if (Log::isTraceEnabled()) {
                Log::trace("There is {} bytes left to process on socket", readBuffer_->remaining());
            }
            if (!isConnected()) Log::trace("Connection is closed, cancelling selectors");
            result = !isConnected();
            // Output this input called for (a window adjustment, say) goes out now rather than
            // after the reads that follow: the peer may have stopped sending until it comes.
            if (!result && protocolEngine_->wantsToWrite()) {
                result = writeLocked();
                // Input held back until our output was out (the peer's first packet waits for
                // our identification line) is offered again, as after any write.
                if (!result && readBuffer_->hasRemaining()) {
                    protocolEngine_->onSocketRead(*readBuffer_);
                    result = !isConnected();
                }
            }
            if (result || pass == READS_PER_EVENT || room.empty() || static_cast<std::size_t>(count) < room.size())
                break;
            releaseReadBuffer();
            readDrained = false;
            if (pass % READS_PER_WAKEUP == 0) {
                protocolEngine_->onSocketReadsEnd();
                protocolEngine_->onSocketReadsBegin();
            }
        }
    } catch (...) {
        auto failure = std::current_exception();
        Log::debug("Connection closed on socket read: {}", messageOf(failure));
        Log::trace("Trace: ", failure);
        if (readBuffer_ && !readDrained) {
            readBuffer_->flip();
            readDrained = true;
        }
        if (protocolEngine_) protocolEngine_->onSocketFailure(failure);
        try {
            closeConnection(true);
        } catch (...) {
            // The connection is going either way; its engine's close failure is only logged.
            Log::debug("Protocol engine failed to close", std::current_exception());
        }
        result = true;
    }
    protocolEngine_->onSocketReadsEnd();
    if (readDrained) releaseReadBuffer();
    return result;
}

void SocketConnection::releaseWriteBuffer() {
    if (!writeBuffer_) return;
    if (writeBuffer_->hasRemaining()) {
        writeBuffer_->compact();
        outputKept_ = true;
        return;
    }
    outputKept_ = false;
    pool_->add(std::move(writeBuffer_));
    writeBuffer_.reset();
    auto callbacks = std::move(writeCallbacks_);
    writeCallbacks_.clear();
    for (const auto& callback : callbacks)
        callback->completedWrite();
}

void SocketConnection::releaseReadBuffer() {
    if (!readBuffer_) return;
    if (readBuffer_->hasRemaining()) {
        readBuffer_->compact();
        return;
    }
    pool_->add(std::move(readBuffer_));
    readBuffer_.reset();
}

}  // namespace brenlow::nio
