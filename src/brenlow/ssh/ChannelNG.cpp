#include "brenlow/ssh/ChannelNG.h"

#include <algorithm>
#include <cstdio>

#include "brenlow/nio/SocketConnection.h"
#include "brenlow/ssh/ChannelMessages.h"
#include "brenlow/ssh/ChannelRequestFuture.h"
#include "brenlow/ssh/Connection.h"
#include "brenlow/ssh/ConnectionProtocol.h"
#include "brenlow/ssh/ConnectionTaskWrapper.h"
#include "brenlow/ssh/SshContext.h"
#include "brenlow/ssh/SshTransport.h"
#include "brenlow/ssh/TransportProtocol.h"
#include "common/logger/Log.h"
#include "common/ssh/ExecutorOperationSupport.h"
#include "common/util/ByteArrayReader.h"
#include "common/util/ByteArrayWriter.h"
#include "platform/Errors.h"
#include "platform/Properties.h"

namespace brenlow::ssh {

using common::logger::Log;
using common::util::UnsignedInteger32;

// ---------------------------------------------------------------------------------------------
// SharedBytes

SharedBytes::SharedBytes(std::shared_ptr<const std::vector<std::uint8_t>> b, std::size_t off, std::size_t len)
    : bytes(std::move(b)), offset(off), length(len) {
    const std::size_t size = bytes ? bytes->size() : 0;
    if (offset > size || length > size - offset) {
        throw platform::IndexOutOfBoundsException("Byte range outside its buffer");
    }
}

SharedBytes SharedBytes::copyOf(std::span<const std::uint8_t> data) {
    auto copy = std::make_shared<const std::vector<std::uint8_t>>(data.begin(), data.end());
    return SharedBytes(std::move(copy), 0, data.size());
}

std::span<const std::uint8_t> SharedBytes::span() const noexcept {
    if (!bytes) return {};
    return std::span<const std::uint8_t>(bytes->data() + offset, length);
}

SharedBytes SharedBytes::take(std::size_t n) {
    n = std::min(n, length);
    SharedBytes head(bytes, offset, n);
    offset += n;
    length -= n;
    return head;
}

namespace {

void checkRange(std::size_t size, std::int32_t offset, std::int32_t length) {
    if (offset < 0 || length < 0 || static_cast<std::size_t>(offset) > size ||
        static_cast<std::size_t>(length) > size - static_cast<std::size_t>(offset)) {
        throw platform::IndexOutOfBoundsException("Range [" + std::to_string(offset) + ", " + std::to_string(offset) +
                                                  " + " + std::to_string(length) + ") out of bounds for length " +
                                                  std::to_string(size));
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Construction and accessors

ChannelNG::ChannelNG(std::string channelType, std::int32_t maximumPacketSize, UnsignedInteger32 initialWindowSize,
                     UnsignedInteger32 maximumWindowSize, UnsignedInteger32 minimumWindowSize,
                     std::shared_ptr<ChannelRequestFuture> closeFuture, bool /*autoConsume*/)
    : channelType_(std::move(channelType)),
      localWindow_(initialWindowSize, maximumWindowSize, minimumWindowSize, maximumPacketSize),
      cacheSize_(initialWindowSize.intValue()),
      openFuture_(std::make_shared<ChannelRequestFuture>()),
      closeFuture_(closeFuture ? std::move(closeFuture) : std::make_shared<ChannelRequestFuture>()),
      clock_(&platform::systemClock()) {}

ChannelNG::ChannelNG(std::string channelType, std::int32_t maximumPacketSize, UnsignedInteger32 initialWindowSize,
                     UnsignedInteger32 maximumWindowSize, UnsignedInteger32 minimumWindowSize)
    : ChannelNG(std::move(channelType), maximumPacketSize, initialWindowSize, maximumWindowSize, minimumWindowSize,
                nullptr, false) {}

ChannelNG::~ChannelNG() {
    releaseWindowBudget();
    // A reader that outlives the channel holds only its cache; the channel's end is its end of stream.
    if (auto cache = readyCache()) cache->notifyWaiters();
}

template <typename Transition>
auto ChannelNG::changeLifecycle(Transition&& transition) {
    std::lock_guard lock(mutex_);
    struct Publish {
        ChannelNG& channel;
        ~Publish() { channel.publishLifecycleLocked(); }
    } publish{*this};
    return transition(lifecycle_);
}

common::ssh::Channel::State ChannelNG::getState() const {
    const auto state = snapshot();
    if (state.isClosed()) return State::CLOSED;
    return state.isOpen() ? State::OPEN : State::OPENING;
}

std::shared_ptr<common::ssh::Connection> ChannelNG::getConnection() const {
    return getSshConnection();
}

std::shared_ptr<Connection> ChannelNG::getSshConnection() const {
    std::lock_guard lock(refsMutex_);
    return connection_.lock();
}

std::shared_ptr<ConnectionProtocol> ChannelNG::getConnectionProtocol() const {
    std::lock_guard lock(refsMutex_);
    return connectionProtocol_.lock();
}

void ChannelNG::setConnectionProtocol(const std::shared_ptr<ConnectionProtocol>& connectionProtocol) {
    std::lock_guard lock(refsMutex_);
    connectionProtocol_ = connectionProtocol;
}

void ChannelNG::setConnection(const std::shared_ptr<Connection>& connection) {
    std::lock_guard lock(refsMutex_);
    connection_ = connection;
}

SshContext& ChannelNG::getContext() const {
    auto protocol = getConnectionProtocol();
    if (!protocol) throw platform::IllegalStateException("Channel has no connection");
    return protocol->getContext();
}

std::shared_ptr<ChannelDataWindow> ChannelNG::getRemoteWindow() const {
    std::lock_guard lock(refsMutex_);
    return remoteWindow_;
}

void ChannelNG::setRemoteWindow(UnsignedInteger32 windowSpace, std::int32_t packetSize) {
    auto window = std::make_shared<ChannelDataWindow>(windowSpace, windowSpace, UnsignedInteger32(0), packetSize);
    std::lock_guard lock(refsMutex_);
    remoteWindow_ = std::move(window);
}

std::int32_t ChannelNG::getRemotePacket() const {
    auto window = getRemoteWindow();
    return window ? window->getPacketSize() : 0;
}

void ChannelNG::ensureCache() {
    if (snapshot().isCacheReady()) return;
    // createCache runs without the channel's lock: a thread holding it may be waiting here for the
    // same once, on which another thread runs the hook.
    std::call_once(cacheOnce_, [this] { cache_ = createCache(cacheSize_); });
    changeLifecycle([](ChannelLifecycle& l) { l.cacheMade(); });
}

std::shared_ptr<CachingDataWindow> ChannelNG::readyCache() const noexcept {
    return snapshot().isCacheReady() ? cache_ : nullptr;
}

std::shared_ptr<CachingDataWindow> ChannelNG::getCache() {
    ensureCache();
    return cache_;
}

std::shared_ptr<CachingDataWindow> ChannelNG::createCache(std::int32_t maximumWindowSpace) {
    return std::make_shared<CachingDataWindow>(maximumWindowSpace, this, getClock());
}

void ChannelNG::setFailureCause(std::exception_ptr cause) {
    std::lock_guard lock(mutex_);
    failureCause_ = std::move(cause);
}

void ChannelNG::addEventListener(std::shared_ptr<common::ssh::ChannelEventListener> listener) {
    if (!listener) return;
    std::lock_guard lock(listenersMutex_);
    listeners_.push_back(std::move(listener));
}

std::vector<std::shared_ptr<common::ssh::ChannelEventListener>> ChannelNG::copyListeners() {
    std::lock_guard lock(listenersMutex_);
    return {listeners_.begin(), listeners_.end()};
}

void ChannelNG::waitOnChannel(std::unique_lock<std::recursive_mutex>& held, std::int64_t millis) {
    channelChanged_.wait_for(held, std::chrono::milliseconds(millis));
}

void ChannelNG::postMessage(std::shared_ptr<SshMessage> message) {
    auto protocol = getConnectionProtocol();
    if (!protocol) {
        Log::debug("Dropping {} for channel {}: no connection", message->getMessageName(), getLocalId());
        return;
    }
    protocol->sendMessage(std::move(message));
}

// ---------------------------------------------------------------------------------------------
// Open

std::optional<std::vector<std::uint8_t>> ChannelNG::create(std::int32_t localId) {
    localId_.store(localId);
    ensureCache();
    return createChannel();
}

std::optional<std::vector<std::uint8_t>> ChannelNG::open(std::int32_t localId, std::int32_t remoteId,
                                                         UnsignedInteger32 remoteWindow, std::int32_t remotePacket,
                                                         const std::optional<std::vector<std::uint8_t>>& requestData) {
    localId_.store(localId);
    remoteId_.store(remoteId);
    setRemoteWindow(remoteWindow, remotePacket);
    ensureCache();
    return openChannel(requestData);
}

void ChannelNG::confirmOpen() {
    markOpen();
    completeOpen();
}

void ChannelNG::markOpen() {
    changeLifecycle([](ChannelLifecycle& l) { l.confirmOpen(); });
}

void ChannelNG::completeOpen() {
    openFuture_->done(true);
    onChannelOpenConfirmation();
    for (auto& listener : copyListeners())
        listener->onChannelOpen(*this);
}

void ChannelNG::fail() {
    openFuture_->done(false);
    onChannelOpenFailure();
    // A channel that never opened will never close: release everyone waiting on it.
    if (changeLifecycle([](ChannelLifecycle& l) { return l.takeCloseFuture(); })) closeFuture_->done(false);
    failOutstandingRequests();
}

// ---------------------------------------------------------------------------------------------
// EOF and close

void ChannelNG::sendEOF() {
    {
        // Queued under the lock that decides it: a close begins under this lock too, so our EOF
        // is either refused or ahead of our CLOSE. Behind it, it would name a channel the peer
        // may already have freed on the two CLOSEs, and peers end the connection for that.
        std::lock_guard lock(mutex_);
        if (!changeLifecycle([](ChannelLifecycle& l) { return l.sendEOF(); })) return;
        postMessage(std::make_shared<ChannelEOF>(shared_from_this()));
    }
    if (auto remote = getRemoteWindow()) remote->close();
    {
        // Blocked senders wait on the channel's lock; let them see the EOF at once.
        std::lock_guard lock(mutex_);
        notifyChannel();
    }
    onLocalEOF();
}

bool ChannelNG::acceptRemoteEOF() {
    return changeLifecycle([](ChannelLifecycle& l) { return l.receiveEOF(); });
}

bool ChannelNG::acceptRemoteClose() {
    return changeLifecycle([](ChannelLifecycle& l) { return l.receiveClose(); });
}

bool ChannelNG::compareAndSetRemoteEOF() {
    return changeLifecycle([](ChannelLifecycle& l) { return l.markRemoteEOF(); });
}

bool ChannelNG::compareAndSetReceivedClose() {
    return changeLifecycle([](ChannelLifecycle& l) { return l.markReceivedClose(); });
}

void ChannelNG::processChannelEOF() {
    for (auto& listener : copyListeners())
        listener->onChannelEOF(*this);
    changeLifecycle([](ChannelLifecycle& l) { l.deliverEOF(); });
    if (auto cache = readyCache()) cache->notifyWaiters();
    onRemoteEOF();
}

void ChannelNG::processChannelClose() {
    changeLifecycle([](ChannelLifecycle& l) { l.markReceivedClose(); });
    if (auto cache = readyCache()) cache->notifyWaiters();
    onRemoteClose();
}

void ChannelNG::onRemoteClose() {
    close(false);
}

void ChannelNG::close() {
    close(false);
}

void ChannelNG::close(bool forceClose) {
    if (Log::isDebugEnabled()) {
        log("Checking",
            std::string("close state force=") + (forceClose ? "true" : "false") + " channelType=" + channelType_);
    }
    bool send = false;
    {
        // canClose is part of the decision, so it is asked under the lock that makes it.
        std::lock_guard lock(mutex_);
        const bool mayClose = forceClose || canClose();
        send = mayClose && lifecycle_.beginClose();
        publishLifecycleLocked();
    }
    // A completion asked for while these run is deferred to their end, so no listener hears of the
    // close before it heard of the closing.
    bool completionOwed = false;
    if (send) {
        try {
            for (auto& listener : copyListeners())
                listener->onChannelClosing(*this);
            onChannelClosing();
        } catch (...) {
            if (changeLifecycle([](ChannelLifecycle& l) { return l.closingNotificationFailed(); })) completeClose();
            throw;
        }
    }
    const bool connected = [this] {
        auto protocol = getConnectionProtocol();
        return protocol && protocol->isConnected();
    }();
    // A channel never confirmed has no peer end to close (ours: the remote id is unknown; the
    // peer's: it is answered with an open failure instead), so no CLOSE goes out for it.
    const bool confirmed = snapshot().isConfirmed();
    if (send) {
        if (Log::isTraceEnabled()) log("Adding", "our close message to queue");
        std::lock_guard lock(mutex_);
        completionOwed = lifecycle_.closingNotified();
        publishLifecycleLocked();
        // Queued under the lock that sendChannelRequest checks, so no request can follow it.
        if (connected && confirmed)
            postMessage(std::make_shared<ChannelClose>(shared_from_this(), lifecycle_.isReceivedClose()));
        notifyChannel();
    }
    if (auto cache = readyCache()) cache->notifyWaiters();
    if (completionOwed) completeClose();

    if (connected && !forceClose) {
        if (confirmed) {
            const auto state = snapshot();
            if (state.isReceivedClose()) {
                if (Log::isTraceEnabled()) log("We've", "already received the remote close message");
                if (state.isSentClose()) {
                    if (Log::isTraceEnabled()) log("We've", "already sent our close message");
                    completeClose();
                }
            }
            return;
        }
        // canClose refused: leave the unconfirmed channel as it is.
        if (!snapshot().isSentClose()) return;
    }

    if (Log::isTraceEnabled()) {
        log("Requesting", std::string("to complete the close operation connected=") + (connected ? "true" : "false") +
                              " forceClose=" + (forceClose ? "true" : "false"));
    }
    if (forceClose) {
        std::exception_ptr cause;
        {
            std::lock_guard lock(mutex_);
            cause = failureCause_;
        }
        if (!cause) cause = std::make_exception_ptr(platform::IOException("Channel has been forced to close"));
        onChannelError(cause);
    }
    completeClose();
}

class ChannelNG::CloseCompletionTask {
public:
    static void run(const std::shared_ptr<ChannelNG>& channel) { channel->runCloseCompletion(); }
};

void ChannelNG::completeClose() {
    auto self = shared_from_this();
    auto protocol = getConnectionProtocol();
    auto connection = getSshConnection();
    if (protocol && connection) {
        try {
            protocol->addTask(
                common::ssh::ExecutorOperationSupport::callbacksQueue(),
                std::make_shared<ConnectionTaskWrapper>(connection, [self] { CloseCompletionTask::run(self); }));
            return;
        } catch (const platform::RejectedExecutionException& e) {
            // The executor has shut down; completing here beats never completing.
            Log::debug("Completing close of channel {} in place: {}", getLocalId(), e.what());
        }
    }
    CloseCompletionTask::run(self);
}

void ChannelNG::runCloseCompletion() {
    // Claimed once; while our closing notifications still run, close() starts it again after them.
    if (!changeLifecycle([](ChannelLifecycle& l) { return l.beginCompletion(); })) return;
    if (Log::isTraceEnabled()) log("Completing", "the close operation");
    try {
        for (auto& listener : copyListeners())
            listener->onChannelClose(*this);
        {
            std::lock_guard listenersLock(listenersMutex_);
            listeners_.clear();
        }
        if (auto cache = readyCache()) cache->close();
        onChannelClosed();
    } catch (...) {
        // Not completed: a later request may complete it, as when this step ran under the lock.
        changeLifecycle([](ChannelLifecycle& l) { l.completionFailed(); });
        throw;
    }
    {
        std::lock_guard lock(mutex_);
        lifecycle_.completionDone();
        publishLifecycleLocked();
        notifyChannel();
    }
    // Readers of a cache other than ours (standard error) learn of the completion here.
    if (auto cache = readyCache()) cache->notifyWaiters();
    // An open that was still pending, and requests still awaiting replies, end with the channel,
    // before the close future tells its waiters that everything is over.
    if (!openFuture_->isDone()) openFuture_->done(false);
    failOutstandingRequests();
    if (changeLifecycle([](ChannelLifecycle& l) { return l.takeCloseFuture(); })) closeFuture_->done(true);
    if (auto protocol = getConnectionProtocol()) protocol->freeChannel(*this);
    free();
}

void ChannelNG::free() {
    if (getConnectionProtocol() && Log::isTraceEnabled()) log("Freeing", "channel");
    {
        std::lock_guard lock(listenersMutex_);
        listeners_.clear();
    }
    // The streams stay: an application may still hold the channel and ask for them, and each one
    // fails or ends on its own once the channel is closed.
    onChannelFree();
}

// ---------------------------------------------------------------------------------------------
// Requests

void ChannelNG::sendChannelRequest(const std::string& requestType, bool /*wantReply*/,
                                   const std::optional<std::vector<std::uint8_t>>& data,
                                   const std::shared_ptr<ChannelRequestFuture>& future) {
    {
        std::lock_guard lock(mutex_);
        if (lifecycle_.acceptsOutgoingRequests()) {
            {
                std::lock_guard requestsLock(requestsMutex_);
                requestFutures_.push_back(future);
            }
            postMessage(std::make_shared<ChannelRequest>(shared_from_this(), requestType, true, data));
            return;
        }
    }
    // After our CLOSE the peer may already have freed the channel's number: nothing more goes out,
    // and the request fails as unanswered.
    if (Log::isDebugEnabled()) log("Not sending", "channel request " + requestType + " on a closed channel");
    if (future) future->done(false);
}

void ChannelNG::sendChannelRequest(const std::string& requestType, bool wantReply,
                                   const std::optional<std::vector<std::uint8_t>>& data) {
    std::lock_guard lock(mutex_);
    if (!lifecycle_.acceptsOutgoingRequests()) throw platform::IOException("Channel has been closed");
    postMessage(std::make_shared<ChannelRequest>(shared_from_this(), requestType, wantReply, data));
}

void ChannelNG::sendRequestResponse(bool success) {
    std::lock_guard lock(mutex_);
    if (!lifecycle_.acceptsOutgoingRequests()) {
        // The peer learns the answer from our CLOSE; a reply behind it could name a freed number.
        if (Log::isDebugEnabled()) log("Not sending", "a request reply on a closed channel");
        return;
    }
    if (success) {
        postMessage(std::make_shared<RequestSuccess>(shared_from_this()));
    } else {
        postMessage(std::make_shared<RequestFailure>(shared_from_this()));
    }
}

void ChannelNG::processChannelRequestResponse(bool success) {
    std::shared_ptr<ChannelRequestFuture> future;
    {
        std::lock_guard lock(requestsMutex_);
        if (requestFutures_.empty()) {
            throw platform::IllegalStateException("Unsolicited channel request response");
        }
        future = std::move(requestFutures_.front());
        requestFutures_.pop_front();
    }
    if (Log::isDebugEnabled()) log("Received", success ? "SSH_MSG_CHANNEL_SUCCESS" : "SSH_MSG_CHANNEL_FAILURE");
    if (future) future->done(success);
}

void ChannelNG::failOutstandingRequests() {
    std::deque<std::shared_ptr<ChannelRequestFuture>> pending;
    {
        std::lock_guard lock(requestsMutex_);
        pending.swap(requestFutures_);
    }
    for (auto& future : pending) {
        if (future) future->done(false);
    }
}

// ---------------------------------------------------------------------------------------------
// Streams

std::shared_ptr<ChannelNG::ChannelInputStream> ChannelNG::getInputStream() {
    auto cache = getCache();
    if (!cache) {
        throw platform::IllegalStateException(
            "Channel is configured to auto consume input, therefore, ChannelInputStream is not available");
    }
    std::lock_guard lock(streamsMutex_);
    if (!inputStream_) inputStream_ = std::make_shared<ChannelInputStream>(cache, shared_from_this());
    return inputStream_;
}

std::shared_ptr<ChannelOutputStream> ChannelNG::getOutputStream() {
    std::lock_guard lock(streamsMutex_);
    if (!outputStream_) outputStream_ = std::make_shared<ChannelOutputStream>(weak_from_this(), -1);
    return outputStream_;
}

ChannelNG::ChannelInputStream::ChannelInputStream(std::shared_ptr<CachingDataWindow> cache,
                                                  std::shared_ptr<ChannelNG> channel)
    : cache_(std::move(cache)), channel_(channel), hasChannel_(channel != nullptr) {
    if (!cache_) throw platform::IllegalArgumentException("ChannelInputStream needs a cache");
}

bool ChannelNG::ChannelInputStream::endOfStream() const {
    if (closed_.load()) return true;
    if (!hasChannel_) return false;
    auto channel = channel_.lock();
    // A channel nobody holds any more sends nothing more.
    return !channel || channel->isChannelClosed() || channel->isRemoteEOFDelivered();
}

void ChannelNG::ChannelInputStream::close() {
    if (closed_.exchange(true)) return;
    cache_->close();
    cache_->notifyWaiters();
}

std::int32_t ChannelNG::ChannelInputStream::available() {
    if (closed_.load()) throw platform::IOException("Stream closed.");
    return cache_->remaining();
}

std::int32_t ChannelNG::ChannelInputStream::read() {
    std::uint8_t b[1];
    const std::int32_t n = read(b, 0, 1);
    return n < 1 ? -1 : static_cast<std::int32_t>(b[0]);
}

std::int32_t ChannelNG::ChannelInputStream::read(std::span<std::uint8_t> dest, std::int32_t offset,
                                                 std::int32_t length) {
    checkRange(dest.size(), offset, length);
    if (length == 0) return 0;
    std::int32_t count;
    // No limit and no slices: whatever ends the wait (data, the cache's or the stream's close, the
    // peer's EOF or close, our close, the channel's end) wakes the cache's waiters. The channel is
    // looked at with the cache's lock let go, as the reference taken for it may be the last one and
    // the channel's destructor wakes the cache; the cache's count of wake-ups tells whether one
    // came meanwhile.
    for (;;) {
        std::uint64_t seen;
        {
            auto held = cache_->lock();
            if (cache_->remaining(held) > 0) {
                try {
                    count = cache_->get(held, dest, offset, length);
                } catch (const platform::EOFException&) {
                    return -1;
                }
                break;
            }
            if (closed_.load() || !cache_->isOpen(held)) return -1;
            seen = cache_->wakeUps(held);
        }
        if (endOfStream()) {
            // The end is delivered after the data before it, which may have come since the cache
            // was looked at: that data is read first.
            auto held = cache_->lock();
            if (cache_->remaining(held) == 0) return -1;
            continue;
        }
        auto held = cache_->lock();
        if (cache_->remaining(held) == 0 && cache_->isOpen(held) && cache_->wakeUps(held) == seen) cache_->wait(held);
    }
    // After the cache's lock is released: the window check takes the local window's lock, which
    // must never be taken ahead of the cache's (a put holds the cache and asks the window).
    // checkWindowSpace reads the cache before it locks the window, so neither lock is held here.
    auto channel = channel_.lock();
    if (channel && channel->isOpen() && channel->checkWindowSpace()) channel->sendWindowAdjust();
    return count;
}

ChannelOutputStream::ChannelOutputStream(std::weak_ptr<ChannelNG> channel, std::int32_t type)
    : channel_(std::move(channel)), type_(type) {}

std::shared_ptr<ChannelNG> ChannelOutputStream::lockChannel() const {
    auto channel = channel_.lock();
    if (!channel) throw platform::IOException("Channel has been closed");
    return channel;
}

void ChannelOutputStream::close() {
    auto channel = channel_.lock();
    if (!channel) return;
    std::lock_guard lock(channel->channelMutex());
    if (!closed_.load() && !channel->isChannelClosed()) {
        Log::debug("The channel's OutputStream has been closed");
        channel->sendEOF();
        closed_.store(true);
    }
}

void ChannelOutputStream::write(std::span<const std::uint8_t> data, std::int32_t offset, std::int32_t length) {
    auto channel = lockChannel();
    if (type_ < 0) {
        channel->sendData(data, offset, length);
    } else {
        channel->sendExtendedData(data, offset, length, type_);
    }
}

void ChannelOutputStream::write(std::int32_t b) {
    const std::uint8_t one[1] = {static_cast<std::uint8_t>(b & 0xFF)};
    write(one, 0, 1);
}

// ---------------------------------------------------------------------------------------------
// Diagnostics

std::string ChannelNG::remoteWindowText() const {
    auto remote = getRemoteWindow();
    return remote ? remote->getWindowSpace().toString() : "<null>";
}

void ChannelNG::log(const std::string& message, std::exception_ptr error) {
    if (!Log::isDebugEnabled()) return;
    const auto local = localWindow_.getWindowSpace().toString();
    if (error) {
        Log::debug("{} channel={} remote={} localWindow={} remoteWindow={}", error, message, getLocalId(),
                   getRemoteId(), local, remoteWindowText());
    } else {
        Log::debug("{} channel={} remote={} localWindow={} remoteWindow={}", message, getLocalId(), getRemoteId(),
                   local, remoteWindowText());
    }
}

void ChannelNG::log(const std::string& action, const std::string& message) {
    if (!Log::isDebugEnabled()) return;
    Log::debug("{} {} channel={} remote={} localWindow={} remoteWindow={}", action, message, getLocalId(),
               getRemoteId(), localWindow_.getWindowSpace().toString(), remoteWindowText());
}

void ChannelNG::log() {
    if (!Log::isInfoEnabled() || !platform::SystemProperties::getBoolean("tolvane.channelDebug")) return;
    auto b = [](bool v) { return std::string(v ? "true" : "false"); };
    const auto state = snapshot();
    Log::info(
        "Channel id={} type={} localEOF={} remoteEOF={} sentClose={} receivedClose={} completedClose={} "
        "remoteWindow={} localWindow={}",
        getLocalId(), channelType_, b(state.isLocalEOF()), b(state.isRemoteEOF()), b(state.isSentClose()),
        b(state.isReceivedClose()), b(state.isCompletedClose()), remoteWindowText(),
        localWindow_.getWindowSpace().toString());
}

}  // namespace brenlow::ssh
