#include "brenlow/ssh/SocketForwardingChannel.h"

#include <algorithm>
#include <cstdint>
#include <utility>
#include <variant>

#include "brenlow/nio/ClientConnector.h"
#include "brenlow/nio/SelectorThread.h"
#include "brenlow/nio/SshEngine.h"
#include "brenlow/ssh/ChannelOpenException.h"
#include "brenlow/ssh/Connection.h"
#include "brenlow/ssh/ConnectionProtocol.h"
#include "brenlow/ssh/ConnectionTaskWrapper.h"
#include "brenlow/ssh/SshContext.h"
#include "brenlow/ssh/WriteOperationRequest.h"
#include "common/forwarding/ForwardingPolicy.h"
#include "common/logger/Log.h"
#include "common/ssh/ConnectionAwareTask.h"
#include "platform/Errors.h"
#include "platform/Selector.h"
#include "platform/Socket.h"

namespace brenlow::ssh {

using common::logger::Log;
using common::util::UnsignedInteger32;
using platform::SelectionKey;

namespace {

// The socket tasks of every channel whose id shares these bits share one ordered queue.
constexpr std::uint32_t SOCKET_QUEUE_MASK = 0xF0F00000u;

}  // namespace

// Sends bytes that a socket read put into the channel cache; one per read, on the outgoing queue.
class SocketForwardingChannel::QueueChannelDataTask : public common::ssh::ConnectionAwareTask {
public:
    QueueChannelDataTask(std::shared_ptr<common::ssh::Connection> connection,
                         std::shared_ptr<SocketForwardingChannel> channel, std::int32_t count)
        : ConnectionAwareTask(std::move(connection)), channel_(std::move(channel)), count_(count) {}

protected:
    void doTask() override { channel_->sendSocketBytes(count_); }

private:
    std::shared_ptr<SocketForwardingChannel> channel_;
    std::int32_t count_;
};

std::shared_ptr<common::forwarding::ForwardingPolicy> SocketForwardingChannel::policyOf(
    const std::shared_ptr<Connection>& connection) {
    if (!connection) throw platform::IllegalArgumentException("A forwarding channel needs a connection");
    return connection->getContext().getForwardingPolicy();
}

SocketForwardingChannel::SocketForwardingChannel(std::string channelType, const std::shared_ptr<Connection>& connection)
    : ForwardingChannel(std::move(channelType), policyOf(connection)->getForwardingMaxPacketSize(),
                        policyOf(connection)->getForwardingMaxWindowSize(),
                        policyOf(connection)->getForwardingMaxWindowSize(),
                        policyOf(connection)->getForwardingMinWindowSize()) {
    setConnection(connection);
    // Give the peer its window back once half of it is spent rather than when little is left: a
    // peer down to its last packets sends them small, and those wait for our delayed TCP
    // acknowledgement, so a tunnel with a small window would stall once per window. The window
    // asks for an adjustment below its floor, hence the byte above the unspent half.
    // The window's own sizes: the policy may change while this runs.
    auto& window = getLocalWindow();
    const std::int64_t maximum = window.getMaximumWindowSpace().longValue();
    const std::int64_t floor = std::max(window.getMinimumWindowSpace().longValue(), maximum - maximum / 2 + 1);
    window.setMinimumWindowSpace(UnsignedInteger32(std::min<std::int64_t>(floor, UINT32_MAX)));
    const auto capacity = static_cast<std::int32_t>(std::min<std::int64_t>(maximum, INT32_MAX));
    channelCache_ = std::make_shared<ForwardingDataWindow>(capacity, nullptr, getClock());
}

SocketForwardingChannel::~SocketForwardingChannel() {
    // A channel dropped without completing its close must not leak its descriptor.
    std::shared_ptr<platform::SocketChannel> socket;
    {
        std::lock_guard lock(socketMutex_);
        socket = std::move(socket_);
    }
    if (socket) socket->close();
}

std::shared_ptr<CachingDataWindow> SocketForwardingChannel::createCache(std::int32_t maximumWindowSpace) {
    return std::make_shared<ForwardingDataWindow>(maximumWindowSpace, this, getClock());
}

std::shared_ptr<ForwardingDataWindow> SocketForwardingChannel::getSocketCache() {
    return std::dynamic_pointer_cast<ForwardingDataWindow>(getCache());
}

std::shared_ptr<platform::SocketChannel> SocketForwardingChannel::getSocket() const {
    std::lock_guard lock(socketMutex_);
    return socket_;
}

void SocketForwardingChannel::setSocket(std::shared_ptr<platform::SocketChannel> socket) {
    std::lock_guard lock(socketMutex_);
    socket_ = std::move(socket);
}

brenlow::nio::SshEngine& SocketForwardingChannel::getEngine() const {
    auto* engine = getContext().getEngine();
    if (engine == nullptr) throw platform::IOException("No socket engine serves this context");
    return *engine;
}

std::shared_ptr<brenlow::nio::SocketHandler> SocketForwardingChannel::selfAsHandler() {
    return std::dynamic_pointer_cast<brenlow::nio::SocketHandler>(shared_from_this());
}

// ---- Socket handler side

void SocketForwardingChannel::registrationCompleted(const std::shared_ptr<platform::SelectableChannel>&,
                                                    const std::shared_ptr<SelectionKey>& key,
                                                    const std::shared_ptr<brenlow::nio::SelectorThread>& thread) {
    {
        std::lock_guard lock(socketMutex_);
        selectorThread_ = thread;
        key_ = key;
    }
    if (Log::isTraceEnabled()) log("Forwarding channel selector thread registration completed");
    onRegistrationComplete();
    // Peer data that arrived before the registration found no selector thread to arm writing.
    if (wantsWrite() || !wantsRead()) applyInterest();
}

void SocketForwardingChannel::setSelectionKey(const std::shared_ptr<SelectionKey>& key) {
    std::lock_guard lock(socketMutex_);
    key_ = key;
}

void SocketForwardingChannel::setThread(std::shared_ptr<brenlow::nio::SelectorThread> thread) {
    std::lock_guard lock(socketMutex_);
    selectorThread_ = std::move(thread);
}

std::shared_ptr<brenlow::nio::SelectorThread> SocketForwardingChannel::getSelectorThread() {
    std::lock_guard lock(socketMutex_);
    return selectorThread_;
}

std::shared_ptr<common::ssh::Connection> SocketForwardingChannel::getConnection() {
    return ChannelNG::getConnection();
}

std::int32_t SocketForwardingChannel::getInitialOps() {
    return SelectionKey::OP_READ;
}

bool SocketForwardingChannel::wantsRead() {
    return !socketClosed_.load() && !channelCache_->isReadSuspended();
}

bool SocketForwardingChannel::wantsWrite() {
    auto cache = getSocketCache();
    return cache && cache->hasRemaining();
}

void SocketForwardingChannel::addTask(std::shared_ptr<common::ssh::ConnectionAwareTask> task) {
    std::shared_ptr<SelectionKey> key;
    std::shared_ptr<brenlow::nio::SelectorThread> thread;
    {
        std::lock_guard lock(socketMutex_);
        key = key_;
        thread = selectorThread_;
    }
    // The engine re-arms read interest after every event. While the channel cache is full a
    // readable socket would be reported again and again, so a report that only says readable is
    // absorbed here and the key is left without read interest until a data task makes room.
    if (key && thread && thread->isSelectorThread() && !key->isWritable() && channelCache_->isReadSuspended()) {
        key->interestOps(wantsWrite() ? SelectionKey::OP_WRITE : 0);
        if (channelCache_->isReadSuspended()) return;
        // Resumed meanwhile: serve the report after all.
        key->interestOps(interestNow());
    }
    auto protocol = getConnectionProtocol();
    if (!protocol) {
        // Nothing can run the socket's tasks any more.
        Log::debug("Forwarding channel {} has no connection; cancelling its socket", getLocalId());
        if (key) key->cancel();
        return;
    }
    protocol->addTask(static_cast<int>(static_cast<std::uint32_t>(getLocalId()) & SOCKET_QUEUE_MASK), std::move(task));
}

bool SocketForwardingChannel::processReadEvent() {
    if (Log::isTraceEnabled()) log("Processing FORWARDING READ");
    auto socket = getSocket();
    if (!socket || !socket->isConnected() || !isOpen()) {
        if (Log::isTraceEnabled()) log("Forwarding socket is closed");
        return true;
    }
    try {
        const std::int32_t count = channelCache_->read(*socket);
        if (Log::isDebugEnabled()) log("Processed FORWARDING READ read=" + std::to_string(count));
        if (count >= 1) {
            bytesIn_ += count;
            if (Log::isDebugEnabled()) log("Processing FORWARDING READ read=" + std::to_string(count));
            auto connection = getSshConnection();
            auto protocol = getConnectionProtocol();
            if (!connection || !protocol) throw platform::IOException("Channel has no connection");
            protocol->addOutgoingTask(std::make_shared<QueueChannelDataTask>(
                connection, std::static_pointer_cast<SocketForwardingChannel>(shared_from_this()), count));
        } else if (count == -1) {
            socketClosed_.store(true);
            if (Log::isDebugEnabled()) log("Received EOF from forwarding socket");
            queueEndOfSocket("The socket has returned EOF");
            // The key stays for writing: the peer's answer to a half-closed socket still goes
            // out. Reading is over (wantsRead), and the channel's close releases the key.
            return false;
        }
        if (count >= 0 && channelCache_->suspendIfFull() && Log::isTraceEnabled())
            log("Suspending FORWARDING READ: channel cache is full");
    } catch (const std::exception&) {
        if (Log::isTraceEnabled()) log("processReadEvent() failed to read from socket", std::current_exception());
        socketClosed_.store(true);
        queueEndOfSocket(nullptr);
        return true;
    }
    auto now = getSocket();
    return !isOpen() && (!now || !now->isConnected());
}

void SocketForwardingChannel::queueEndOfSocket(const char* reason) {
    auto self = std::static_pointer_cast<SocketForwardingChannel>(shared_from_this());
    std::string text = reason ? reason : "";
    const bool queued = queueOutgoing([self, text] {
        if (!text.empty() && Log::isDebugEnabled()) self->log(text);
        self->sendEOF();
        self->evaluateClosure();
    });
    // Without a queue the EOF can still be sent here; nothing is queued ahead of it any more.
    if (!queued) {
        sendEOF();
        evaluateClosure();
    }
}

bool SocketForwardingChannel::queueOutgoing(std::function<void()> work) {
    auto connection = getSshConnection();
    auto protocol = getConnectionProtocol();
    if (!connection || !protocol) return false;
    try {
        protocol->addOutgoingTask(std::make_shared<ConnectionTaskWrapper>(connection, std::move(work)));
        return true;
    } catch (const platform::RejectedExecutionException&) {
        // The executor has shut down; the caller does the work in place.
        Log::debug("Outgoing queue of forwarding channel {} refused a task", getLocalId());
        return false;
    }
}

void SocketForwardingChannel::sendSocketBytes(std::int32_t count) {
    try {
        std::int32_t remaining = count;
        const std::int32_t packet = getRemotePacket();
        if (packet < 1) throw platform::IOException("Channel has no remote packet size");
        while (remaining >= 1) {
            const std::int32_t n = std::min({remaining, packet, channelCache_->remaining()});
            // Only the data tasks take from the channel cache; fewer bytes than counted means it
            // was emptied some other way, and waiting for them would never end.
            if (n < 1) {
                if (Log::isDebugEnabled())
                    log("Channel cache holds fewer bytes than queued; dropping " + std::to_string(remaining));
                break;
            }
            auto bytes = std::make_shared<std::vector<std::uint8_t>>(static_cast<std::size_t>(n));
            const std::int32_t got = channelCache_->get(*bytes, 0, n);
            if (got < 1) break;
            remaining -= got;
            sendChannelDataAndBlock(SharedBytes(std::move(bytes), 0, static_cast<std::size_t>(got)), 0, nullptr);
        }
        if (channelCache_->resumeIfRoom() && Log::isTraceEnabled()) log("Resuming FORWARDING READ");
        changeInterestedOps();
        if (closePending_.load() && readyToClose()) close(false);
    } catch (const platform::IOException&) {
        if (Log::isDebugEnabled()) log("Channel I/O error", std::current_exception());
        setFailureCause(std::current_exception());
        close(true);
    }
}

bool SocketForwardingChannel::processWriteEvent() {
    if (Log::isTraceEnabled()) log("Processing FORWARDING WRITE");
    auto socket = getSocket();
    if (!socket || !socket->isConnected()) {
        if (Log::isTraceEnabled()) log("Forwarding socket is closed");
        return true;
    }
    try {
        auto cache = getSocketCache();
        if (cache) {
            auto held = cache->lock();
            if (cache->remaining(held) > 0) {
                const std::int32_t written = cache->write(held, *socket);
                bytesOut_ += written;
                if (Log::isDebugEnabled()) log("Processed FORWARDING WRITE written=" + std::to_string(written));
            }
            if (Log::isTraceEnabled()) log("Completed FORWARDING WRITE");
            // Under the cache's lock on purpose: the window and the unread count move together.
            if (getLocalWindow().isAdjustRequired() && isOpen()) sendWindowAdjust();
            shutdownOutputAfterPeerEOF(held, *socket);
        }
        if (closePending_.load() && readyToClose()) close(false);
    } catch (const std::exception&) {
        socketClosed_.store(true);
        writeFailed_.store(true);
        if (Log::isTraceEnabled()) log("processWriteEvent() failed to write to socket", std::current_exception());
        closeAfterWriteFailure();
        return true;
    }
    auto now = getSocket();
    return !isOpen() && (!now || !now->isConnected());
}

void SocketForwardingChannel::closeAfterWriteFailure() {
    // The peer's data can no longer be delivered, so the tunnel ends rather than stay half open:
    // our EOF after the socket bytes already queued, then our CLOSE.
    auto self = std::static_pointer_cast<SocketForwardingChannel>(shared_from_this());
    auto work = [self] {
        self->closePending_.store(true);
        self->sendEOF();
        self->close(false);
    };
    if (!queueOutgoing(work)) work();
}

// ---- Interest

std::int32_t SocketForwardingChannel::interestNow() {
    std::int32_t ops = wantsRead() ? SelectionKey::OP_READ : 0;
    if (wantsWrite()) ops |= SelectionKey::OP_WRITE;
    return ops;
}

void SocketForwardingChannel::applyInterest() {
    std::shared_ptr<SelectionKey> key;
    {
        std::lock_guard lock(socketMutex_);
        key = key_;
    }
    if (!key || !key->isValid()) return;
    const std::int32_t ops = interestNow();
    try {
        key->interestOps(ops);
    } catch (const std::exception&) {
        // An interest the selector refused leaves the key as it was; the next event re-arms it.
        Log::debug("Failed to change interest of forwarding channel {}", std::current_exception(), getLocalId());
        return;
    }
    if (Log::isTraceEnabled()) {
        const char* state = ops == (SelectionKey::OP_READ | SelectionKey::OP_WRITE) ? "READ/WRITE"
                            : ops == SelectionKey::OP_READ                          ? "READ"
                            : ops == SelectionKey::OP_WRITE                         ? "WRITE"
                                                                                    : "NONE";
        Log::trace("{} channel={} ops={} has state {}", getChannelType(), getLocalId(), ops, state);
    }
}

void SocketForwardingChannel::changeInterestedOps() {
    auto thread = getSelectorThread();
    if (!thread) return;
    std::weak_ptr<ChannelNG> weak = weak_from_this();
    thread->addSelectorOperation([weak] {
        if (auto channel = std::static_pointer_cast<SocketForwardingChannel>(weak.lock())) channel->applyInterest();
    });
}

// ---- Channel hooks

void SocketForwardingChannel::onChannelData(std::span<const std::uint8_t> data) {
    ChannelNG::onChannelData(data);
    changeInterestedOps();
    if (socketClosed_.load() && readyToClose()) close(false);
}

void SocketForwardingChannel::onChannelRequest(const std::string&, bool wantReply,
                                               const std::optional<std::vector<std::uint8_t>>&) {
    if (wantReply) sendRequestResponse(false);
}

void SocketForwardingChannel::onExtendedData(std::span<const std::uint8_t>, std::int32_t) {
    throw platform::IllegalStateException("Extended data is not supported on forwarding channels");
}

bool SocketForwardingChannel::canClose() {
    std::lock_guard lock(channelMutex());
    auto socketCache = getSocketCache();
    // Bytes for the socket hold the close while they can still be written: a socket whose read
    // side has ended may still take the rest of the peer's answer.
    if (!writeFailed_.load() && socketCache && socketCache->hasRemaining() && isSocketWritable()) {
        if (Log::isTraceEnabled()) log("Not closing due to socket cache");
        return false;
    }
    {
        auto held = channelCache_->lock();
        if (channelCache_->remaining(held) > 0 && isOpen() && !isLocalEOF()) {
            held.unlock();
            if (Log::isTraceEnabled()) log("Not closing due to channel cache");
            return false;
        }
    }
    return ChannelNG::canClose();
}

void SocketForwardingChannel::evaluateClosure() {
    bool closeNow = false;
    {
        std::lock_guard lock(channelMutex());
        closePending_.store(true);
        closeNow = readyToClose();
    }
    if (closeNow) close(false);
}

bool SocketForwardingChannel::peerFinished() const {
    // Delivered, not merely received: the service marks the peer's EOF as it reads it, while the
    // data before it may still wait in the channel's data queue.
    return isRemoteEOFDelivered() || isReceivedClose();
}

bool SocketForwardingChannel::readyToClose() {
    // Both directions have ended (or the socket can no longer be written, or the peer closed),
    // so a half-closed side still gets every byte of the other side's answer.
    return canClose() && peerFinished() && (isLocalEOF() || writeFailed_.load() || isReceivedClose());
}

bool SocketForwardingChannel::isSocketWritable() const {
    auto socket = getSocket();
    return socket && socket->isOpen() && !socket->isOutputShutdown();
}

void SocketForwardingChannel::shutdownOutputAfterPeerEOF(ForwardingDataWindow::Guard& held,
                                                         platform::SocketChannel& socket) {
    // Under the socket cache's lock with the cache empty, so every byte the peer sent before its
    // EOF has been written: the local end sees the peer's EOF as its own end of input.
    if (!isRemoteEOFDelivered() || socket.isOutputShutdown() || getSocketCache()->remaining(held) > 0) return;
    if (Log::isDebugEnabled()) log("Shutting down the socket's output after the peer's EOF");
    socket.shutdownOutput();
}

void SocketForwardingChannel::onLocalEOF() {
    evaluateClosure();
}

void SocketForwardingChannel::onRemoteEOF() {
    if (auto socket = getSocket(); socket && socket->isConnected()) {
        if (auto cache = getSocketCache()) {
            auto held = cache->lock();
            shutdownOutputAfterPeerEOF(held, *socket);
        }
    }
    evaluateClosure();
}

void SocketForwardingChannel::onRemoteClose() {
    compareAndSetRemoteEOF();
    evaluateClosure();
}

void SocketForwardingChannel::onChannelClosed() {
    shutdownSocket();
}

// ---- Socket shutdown

void SocketForwardingChannel::shutdownSocket() {
    std::shared_ptr<platform::SocketChannel> socket;
    std::shared_ptr<brenlow::nio::SelectorThread> thread;
    std::shared_ptr<SelectionKey> key;
    {
        std::lock_guard lock(socketMutex_);
        socket = socket_;
        thread = selectorThread_;
        key = key_;
    }
    if (!socket) return;
    // A thread that has ended drops queued operations unrun; the socket is closed here then.
    if (thread && key && thread->isRunning()) {
        if (Log::isTraceEnabled()) log("Adding Socket close operation to selector");
        auto self = std::static_pointer_cast<SocketForwardingChannel>(shared_from_this());
        thread->addSelectorOperation([self] {
            self->cleanupSocket();
            std::shared_ptr<SelectionKey> current;
            {
                std::lock_guard lock(self->socketMutex_);
                current = std::move(self->key_);
            }
            if (current && current->isValid()) {
                if (Log::isTraceEnabled()) self->log("Cancelling selection key because its still valid");
                current->cancel();
            }
        });
        if (Log::isTraceEnabled()) log("Waking up selector");
        thread->wakeup();
        return;
    }
    if (Log::isTraceEnabled()) log("Socket is not attached to selector so closing now");
    cleanupSocket();
}

void SocketForwardingChannel::cleanupSocket() {
    std::shared_ptr<platform::SocketChannel> socket;
    {
        std::lock_guard lock(socketMutex_);
        socket = std::move(socket_);
    }
    if (!socket || !socket->isOpen()) return;
    if (Log::isTraceEnabled()) log("Closing SocketChannel");
    socket->close();  // never throws; the descriptor goes once no call uses it
    socketClosed_.store(true);
    if (Log::isTraceEnabled()) Log::trace("Socket is closed channel={} remote={}", getLocalId(), getRemoteId());
}

void SocketForwardingChannel::log() {
    ChannelNG::log();
    if (!Log::isInfoEnabled()) return;
    auto socketCache = getSocketCache();
    auto socket = getSocket();
    Log::info("socketCache={} channelCache={} closePending={} connected={} in={} out={}",
              socketCache ? socketCache->remaining() : -1, channelCache_ ? channelCache_->remaining() : -1,
              closePending_.load() ? "true" : "false", socket && socket->isConnected() ? "true" : "false",
              bytesIn_.load(), bytesOut_.load());
}

std::optional<std::vector<std::uint8_t>> SocketForwardingChannel::openOrRefuse(
    const std::function<std::optional<std::vector<std::uint8_t>>()>& open) {
    try {
        return open();
    } catch (const ChannelOpenException&) {
        throw;
    } catch (const WriteOperationRequest&) {
        throw;
    } catch (const std::exception& e) {
        Log::debug("Failed to open {} forwarding channel {}", std::current_exception(), getChannelType(), getLocalId());
        cleanupSocket();  // the half-made socket goes with the refusal; never throws
        throw ChannelOpenException(std::string(e.what()), ChannelOpenException::CONNECT_FAILED);
    }
}

void SocketForwardingChannel::requirePermission(bool allowed, const std::string& target) {
    if (Log::isDebugEnabled()) {
        auto protocol = getConnectionProtocol();
        const std::string user = protocol ? protocol->getUsername() : std::string();
        Log::debug("Forwarding policy has " + std::string(allowed ? "authorized" : "denied") + " " + user +
                   (allowed ? " to open" : " from opening") + " a " + getChannelType() + " forwarding channel to " +
                   target);
    }
    if (!allowed)
        throw ChannelOpenException(std::string("User does not have permission"),
                                   ChannelOpenException::ADMINISTRATIVELY_PROHIBITED);
}

void SocketForwardingChannel::connectOrDefer(const std::shared_ptr<platform::SocketChannel>& socket,
                                             const ConnectAddress& address, const std::string& target) {
    const auto* path = std::get_if<std::filesystem::path>(&address);
    const bool connected =
        path ? socket->connectUnix(*path) : socket->connect(std::get<platform::InetSocketAddress>(address));
    if (connected) return;
    if (Log::isTraceEnabled()) Log::trace("Deferring socket connection on {} channel={}", target, getLocalId());
    getEngine().registerConnector(std::dynamic_pointer_cast<brenlow::nio::ClientConnector>(shared_from_this()), socket);
    throw WriteOperationRequest();
}

void SocketForwardingChannel::answerDeferredConnect(const std::function<void()>& connected,
                                                    const std::function<void(const std::string&)>& failed) {
    // A connect reported ready completes at once; this only bounds a completion that keeps
    // saying "not yet", so the connect thread never spins or waits for long.
    constexpr int FINISH_CONNECT_ATTEMPTS = 10;
    constexpr int FINISH_CONNECT_WAIT_MILLIS = 100;
    auto socket = getSocket();
    if (!socket) return;
    auto self = shared_from_this();
    auto protocol = getConnectionProtocol();
    try {
        int attempts = 0;
        while (!socket->finishConnect()) {
            if (++attempts >= FINISH_CONNECT_ATTEMPTS) throw platform::ConnectException("Connect did not complete");
            socket->awaitWritable(FINISH_CONNECT_WAIT_MILLIS);
        }
        connected();
        if (!protocol) throw platform::IOException("Channel has no connection");
        protocol->sendChannelOpenConfirmation(self, std::nullopt);
    } catch (const std::exception& e) {
        failed(e.what());
        // The socket goes first, so whoever hears of the failure finds nothing left open.
        cleanupSocket();
        if (protocol)
            protocol->sendChannelOpenFailure(self, ChannelOpenException::CONNECT_FAILED, "Connection failed.");
    }
}

void SocketForwardingChannel::registerConfirmedSocket(const std::function<void(std::exception_ptr)>& failed) {
    bool registrationFailed = false;
    {
        std::lock_guard lock(channelMutex());
        try {
            auto socket = getSocket();
            if (!socket) throw platform::IOException("Forwarding channel has no socket");
            if (socket->isBlocking()) socket->configureBlocking(false);
            getEngine().registerHandler(selfAsHandler(), socket);
        } catch (const platform::IOException&) {
            failed(std::current_exception());
            registrationFailed = true;
        }
    }
    if (registrationFailed) close(false);
}

}  // namespace brenlow::ssh
