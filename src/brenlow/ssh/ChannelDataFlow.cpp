// The data path of ChannelNG: received data and extended data, the local window and its
// adjustments, the peer's adjustments, and the blocking send.
#include <algorithm>
#include <cstdint>
#include <utility>

#include "brenlow/nio/SocketConnection.h"
#include "brenlow/ssh/ChannelMessages.h"
#include "brenlow/ssh/ChannelNG.h"
#include "brenlow/ssh/Connection.h"
#include "brenlow/ssh/ConnectionProtocol.h"
#include "brenlow/ssh/ConnectionTaskWrapper.h"
#include "brenlow/ssh/DeferredWakeups.h"
#include "brenlow/ssh/SshContext.h"
#include "brenlow/ssh/SshTransport.h"
#include "brenlow/ssh/TransportProtocol.h"
#include "common/logger/Log.h"
#include "common/ssh/ExecutorOperationSupport.h"
#include "common/util/ByteArrayReader.h"
#include "platform/Errors.h"

namespace brenlow::ssh {

using common::logger::Log;
using common::util::UnsignedInteger32;

namespace {

[[noreturn]] void throwWindowExceeded(std::int64_t count, std::int64_t space) {
    throw platform::IOException("Data length of " + std::to_string(count) +
                                " bytes exceeded available window space of " + std::to_string(space) + " bytes.");
}

}  // namespace

// ---- Receiving

void ChannelNG::validateChannelData(const ChannelNG& channel, std::int32_t length, std::int32_t available) {
    const std::int32_t maximum = channel.getLocalPacket();
    if (length < 1 || length > available || length > maximum) {
        throw platform::IOException("Invalid channel data length " + std::to_string(length) + " (available=" +
                                    std::to_string(available) + ", maximum=" + std::to_string(maximum) + ")");
    }
}

ChannelNG::ReceivedData ChannelNG::receiveChannelData(std::span<const std::uint8_t> message) {
    common::util::ByteArrayReader reader(message);
    const int number = reader.read();
    const auto id = static_cast<std::int32_t>(reader.readInt());
    if (!snapshot().acceptsData()) {
        throw platform::IOException("Channel data received before channel open for id " + std::to_string(id));
    }
    std::int32_t type = 0;
    if (number != SSH_MSG_CHANNEL_DATA) type = static_cast<std::int32_t>(reader.readInt());
    const auto length = static_cast<std::int32_t>(reader.readInt());
    validateChannelData(*this, length, static_cast<std::int32_t>(std::min<std::size_t>(reader.available(), INT32_MAX)));

    {
        // What the peer may still send is the space we advertised less what it already sent that
        // has not been charged yet (queued for delivery or unread in the cache). Checking here, on
        // arrival, keeps an overrunning peer from ever making a cache put wait, which would hold
        // back every channel of the connection.
        std::lock_guard lock(localWindow_.lock());
        const std::int64_t space = localWindow_.getWindowSpace().longValue();
        const std::int64_t mayStillSend = std::max<std::int64_t>(0, space - unconsumed_ - extendedHeld_);
        if (length > mayStillSend) throwWindowExceeded(length, mayStillSend);
        if (number == SSH_MSG_CHANNEL_DATA) {
            unconsumed_ += length;
        } else if (keptExtendedType_ >= 0 && type == keptExtendedType_) {
            // Within its share, kept extended data is charged (and so given back) on arrival and
            // never holds ordinary data back; past it, the bytes hold the window until read.
            const std::int64_t charged = std::clamp<std::int64_t>(keptExtendedShare_ - extendedCharged_, 0, length);
            localWindow_.consume(charged);
            extendedCharged_ += charged;
            extendedHeld_ += length - charged;
            evaluateWindowSpace();
        } else {
            // Extended data is charged on arrival, so an overrun ends the connection here instead
            // of the data being dropped later by a failing task.
            localWindow_.consume(length);
            evaluateWindowSpace();
        }
    }

    return ReceivedData{reader.getPosition(), static_cast<std::size_t>(length), number != SSH_MSG_CHANNEL_DATA, type};
}

void ChannelNG::deliverChannelData(const ReceivedData& received, std::span<const std::uint8_t> bytes) {
    if (!received.extended)
        processChannelData(bytes);
    else
        processExtendedData(bytes, received.type);
}

void ChannelNG::processChannelData(std::span<const std::uint8_t> data) {
    onChannelData(data);
}

void ChannelNG::processExtendedData(std::span<const std::uint8_t> data, std::int32_t type) {
    // Already charged to the local window when it arrived (receiveChannelData).
    onExtendedData(data, type);
}

void ChannelNG::onChannelData(std::span<const std::uint8_t> data) {
    auto cache = getCache();
    if (!cache) return;
    try {
        if (DeferredWakeups::defer(cache))
            cache->putQuietly(data);
        else
            cache->put(data);
    } catch (const ChannelWindowOverrunException&) {
        throw;
    } catch (const platform::EOFException&) {
        Log::error("Attempt to write data to channel cache failed because the cache is closed");
        close();
    }
}

void ChannelNG::onExtendedData(std::span<const std::uint8_t>, std::int32_t) {
    if (!getCache()) evaluateWindowSpace();
}

// ---- Local window

void ChannelNG::consumeWindowSpace(std::int32_t count) {
    if (count < 0) throw platform::IllegalArgumentException("Negative window consumption");
    std::lock_guard lock(localWindow_.lock());
    const std::int64_t space = localWindow_.getWindowSpace().longValue();
    if (count > space) throwWindowExceeded(count, space);
    localWindow_.consume(count);
    unconsumed_ = std::max<std::int64_t>(0, unconsumed_ - count);
    evaluateWindowSpace();
}

void ChannelNG::consumeWindowSpace(std::uint32_t count) {
    if (count > static_cast<std::uint32_t>(INT32_MAX)) {
        std::lock_guard lock(localWindow_.lock());
        throwWindowExceeded(count, localWindow_.getWindowSpace().longValue());
    }
    consumeWindowSpace(static_cast<std::int32_t>(count));
}

void ChannelNG::keepExtendedData(std::int32_t type, std::int64_t share) {
    std::lock_guard lock(localWindow_.lock());
    keptExtendedType_ = type;
    keptExtendedShare_ = std::max<std::int64_t>(0, share);
    // A change on an open channel gives back what the old rule held, so no window stays held for
    // bytes the new rule no longer counts.
    if (extendedHeld_ > 0) {
        localWindow_.consume(extendedHeld_);
        evaluateWindowSpace();
    }
    extendedCharged_ = 0;
    extendedHeld_ = 0;
}

void ChannelNG::extendedDataRead(std::int64_t count) {
    if (count <= 0) return;
    std::lock_guard lock(localWindow_.lock());
    // What is still unread fills the share first; whatever that moves out of the held bytes is
    // charged now, leaving the peer's credit as it was until the adjustment below.
    const std::int64_t unread = std::max<std::int64_t>(0, extendedCharged_ + extendedHeld_ - count);
    const std::int64_t charged = std::min(unread, keptExtendedShare_);
    const std::int64_t released = extendedHeld_ - (unread - charged);
    extendedCharged_ = charged;
    extendedHeld_ = unread - charged;
    if (released > 0) {
        localWindow_.consume(released);
        evaluateWindowSpace();
    }
}

std::int64_t ChannelNG::getUnreadExtendedData() const {
    std::lock_guard lock(localWindow_.lock());
    return extendedCharged_ + extendedHeld_;
}

UnsignedInteger32 ChannelNG::getLocalWindowSpace() const {
    return localWindow_.getWindowSpace();
}

// ---- The connection's window budget

void ChannelNG::grantInitialWindow() {
    auto protocol = getConnectionProtocol();
    std::lock_guard lock(localWindow_.lock());
    if (!windowBudget_ && protocol && !windowBudgetReleased_) windowBudget_ = protocol->getWindowBudget();
    if (!windowBudget_) return;
    const std::int64_t space = localWindow_.getWindowSpace().longValue();
    reserveWindowLocked(space);
    // Not yet announced, so the window may still shrink to what the budget grants.
    if (space > windowReserved_) localWindow_.consume(space - windowReserved_);
}

void ChannelNG::reserveWindowLocked(std::int64_t target) {
    if (!windowBudget_ || windowBudgetReleased_) return;
    windowReserved_ = windowBudget_->reserve(windowReserved_, std::min<std::int64_t>(target, UINT32_MAX));
    localWindow_.setGrantedWindowSpace(UnsignedInteger32(windowReserved_));
}

void ChannelNG::releaseWindowBudget() noexcept {
    std::lock_guard lock(localWindow_.lock());
    if (windowBudgetReleased_) return;
    windowBudgetReleased_ = true;
    if (windowBudget_) windowBudget_->release(windowReserved_);
    windowReserved_ = 0;
}

std::int64_t ChannelNG::getReservedWindowSpace() const {
    std::lock_guard lock(localWindow_.lock());
    return windowReserved_;
}

void ChannelNG::evaluateWindowSpace() {
    std::lock_guard lock(localWindow_.lock());
    if (localWindow_.isAdjustRequired() && isOpen()) sendWindowAdjust();
}

bool ChannelNG::checkWindowSpace() {
    // The cache's count first: its lock must not be taken under the local window's.
    std::int64_t unread = 0;
    if (auto cache = readyCache()) unread = cache->remaining();
    std::lock_guard lock(localWindow_.lock());
    return localWindow_.getWindowSpace().longValue() + unread <= localWindow_.getAdjustFloor().longValue();
}

void ChannelNG::sendWindowAdjust() {
    std::lock_guard lock(localWindow_.lock());
    // Only a channel held below its maximum asks the budget again, once per adjustment.
    if (windowBudget_) {
        const std::int64_t maximum = localWindow_.getMaximumWindowSpace().longValue();
        if (windowReserved_ < maximum) reserveWindowLocked(maximum);
    }
    sendWindowAdjust(localWindow_.getAdjustCount());
}

void ChannelNG::sendWindowAdjust(const UnsignedInteger32& count) {
    std::lock_guard lock(localWindow_.lock());
    // Nothing to give: an adjustment of 0 would only cost a packet.
    if (count.longValue() == 0) return;
    const auto before = localWindow_.getWindowSpace();
    postMessage(std::make_shared<WindowAdjust>(shared_from_this(), count, before));
    localWindow_.adjust(count);
}

// ---- Remote window

void ChannelNG::receiveWindowAdjust(const UnsignedInteger32& count) {
    if (!snapshot().acceptsWindowAdjust()) {
        throw platform::IOException("Channel window adjustment before channel open");
    }
    adjustWindow(count);
}

void ChannelNG::adjustWindow(const UnsignedInteger32& count) {
    auto remote = getRemoteWindow();
    if (!remote) throw platform::IllegalStateException("Channel has no remote window");
    remote->adjust(count);
    std::lock_guard lock(mutex_);
    notifyChannel();
}

// ---- Sending

bool ChannelNG::isSelectorThread() const {
    auto protocol = getConnectionProtocol();
    if (!protocol) return false;
    auto transport = protocol->getTransport();
    auto* engineTransport = dynamic_cast<TransportProtocol*>(transport.get());
    if (!engineTransport) return false;
    auto socket = engineTransport->getSocketConnection();
    return socket && socket->isSelectorThread();
}

std::int64_t ChannelNG::windowWaitLimitMillis() const {
    auto protocol = getConnectionProtocol();
    if (!protocol) return DEFAULT_WINDOW_WAIT_MILLIS;
    const std::int32_t seconds = protocol->getContext().getIdleConnectionTimeoutSeconds();
    return seconds < 1 ? DEFAULT_WINDOW_WAIT_MILLIS : static_cast<std::int64_t>(seconds) * 1000;
}

void ChannelNG::postDataUnflushed(std::shared_ptr<ChannelData> message) {
    auto protocol = getConnectionProtocol();
    if (!protocol) {
        Log::debug("Dropping {} for channel {}: no connection", message->getMessageName(), getLocalId());
        return;
    }
    protocol->sendMessageUnflushed(std::move(message));
}

void ChannelNG::flushMessages() {
    if (auto protocol = getConnectionProtocol()) protocol->flushMessages();
}

void ChannelNG::dataWritten(std::int32_t count) {
    const std::int64_t left = unwritten_.fetch_sub(count) - count;
    // A sender counts itself waiting before it looks at the bytes left, and this looks at the
    // waiters after changing them, so one of the two sees the other's change.
    if (left >= OUTGOING_RESUME_BYTES || backlogWaiters_.load() == 0) return;
    // Through the lock: a sender checks the count and starts its wait under it, so this wake-up
    // cannot fall in between.
    std::lock_guard lock(mutex_);
    if (backlogWaiters_.load() > 0) notifyChannel();
}

void ChannelNG::sendChannelDataAndBlock(SharedBytes data, std::int32_t type, std::function<void()> callback) {
    if (isSelectorThread()) {
        throw platform::IllegalStateException(
            "You appear to be calling sendChannelData on a selector thread. Use TransportProtocol.addOutgoingTask "
            "to place on the outgoing message queue.");
    }
    const platform::Clock& clock = getClock();
    // Messages queued and not yet flushed: written out before every wait and on the way out, so
    // neither the peer nor our own socket task ever waits for bytes this sender holds back.
    bool unflushed = false;
    {
        std::unique_lock lock(mutex_);
        const std::int64_t start = clock.monotonicMillis();
        const std::int64_t limit = windowWaitLimitMillis();
        std::int64_t backlogSince = -1;
        // On the process's clock a wait lasts until its deadline, woken by an adjustment, a write
        // or the close; an injected clock tells nobody when it moves, so it is looked at again
        // every slice.
        const bool ownClock = &clock == &platform::systemClock();
        auto flushUnlocked = [&] {
            lock.unlock();
            unflushed = false;
            flushMessages();
            lock.lock();
        };
        for (;;) {
            if (lifecycle_.sendingEnded()) {
                // The connection's reason, when it ended, is the cause; it is read with no lock held.
                lock.unlock();
                if (unflushed) flushMessages();
                auto connection = getSshConnection();
                throw platform::IOException("Channel has been closed",
                                            connection ? connection->getDisconnectReason() : nullptr);
            }
            // Once waiting, a sender waits until the writes have taken the backlog down to the
            // resume mark, where it is woken.
            if (unwritten_.load() >= (backlogSince < 0 ? OUTGOING_BACKLOG_BYTES : OUTGOING_RESUME_BYTES)) {
                if (unflushed) {
                    flushUnlocked();
                    continue;
                }
                const std::int64_t now = clock.monotonicMillis();
                if (backlogSince < 0) backlogSince = now;
                if (now - backlogSince >= SENT_WAIT_MILLIS)
                    throw platform::IOException("Timeout waiting for data to be sent on channel " +
                                                std::to_string(getLocalId()));
                ++backlogWaiters_;
                if (unwritten_.load() >= OUTGOING_RESUME_BYTES)
                    waitOnChannel(lock, ownClock ? SENT_WAIT_MILLIS - (now - backlogSince) : SENT_WAIT_SLICE_MILLIS);
                --backlogWaiters_;
                continue;
            }
            backlogSince = -1;
            if (!data.hasRemaining()) break;
            auto remote = getRemoteWindow();
            std::int64_t n = 0;
            if (remote) {
                n = std::min<std::int64_t>({remote->getWindowSpace().longValue(),
                                            static_cast<std::int64_t>(remote->getPacketSize()),
                                            static_cast<std::int64_t>(data.remaining())});
                n = std::max<std::int64_t>(n, 0);
            }
            if (n == 0) {
                if (unflushed) {
                    flushUnlocked();
                    continue;
                }
                const std::int64_t left = limit - (clock.monotonicMillis() - start);
                waitOnChannel(lock, ownClock ? std::max<std::int64_t>(left, 1) : WINDOW_WAIT_SLICE_MILLIS);
                if (clock.monotonicMillis() - start > limit) {
                    throw platform::IOException("Timeout whilst waiting for window space on channel " + channelType_ +
                                                " id=" + std::to_string(getLocalId()));
                }
                continue;
            }
            remote->consume(n);
            SharedBytes slice = data.remaining() > static_cast<std::size_t>(n) ? data.take(static_cast<std::size_t>(n))
                                                                               : std::exchange(data, SharedBytes());
            unwritten_ += n;
            postDataUnflushed(std::make_shared<ChannelData>(shared_from_this(), std::move(slice), type));
            unflushed = true;
        }
    }
    if (unflushed) flushMessages();
    if (callback) {
        auto protocol = getConnectionProtocol();
        auto connection = getSshConnection();
        if (protocol && connection) {
            protocol->addTask(common::ssh::ExecutorOperationSupport::callbacksQueue(),
                              std::make_shared<ConnectionTaskWrapper>(connection, std::move(callback)));
        } else {
            callback();
        }
    }
}

void ChannelNG::sendChannelDataAndBlock(std::span<const std::uint8_t> data) {
    sendChannelDataAndBlock(SharedBytes::copyOf(data), 0, nullptr);
}

void ChannelNG::sendChannelDataAndBlock(std::span<const std::uint8_t> data, std::int32_t offset, std::int32_t length,
                                        std::function<void()> callback) {
    if (offset < 0 || length < 0 || static_cast<std::size_t>(offset) > data.size() ||
        static_cast<std::size_t>(length) > data.size() - static_cast<std::size_t>(offset)) {
        throw platform::IndexOutOfBoundsException("Range out of bounds");
    }
    // One copy, owned by the messages: a slice still queued after a failed send must not point
    // into the caller's storage.
    sendChannelDataAndBlock(
        SharedBytes::copyOf(data.subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(length))), 0,
        std::move(callback));
}

void ChannelNG::sendData(std::span<const std::uint8_t> data, std::int32_t offset, std::int32_t length) {
    sendChannelDataAndBlock(data, offset, length, nullptr);
}

void ChannelNG::sendExtendedData(std::span<const std::uint8_t> data, std::int32_t offset, std::int32_t length,
                                 std::int32_t type) {
    if (offset < 0 || length < 0 || static_cast<std::size_t>(offset) > data.size() ||
        static_cast<std::size_t>(length) > data.size() - static_cast<std::size_t>(offset)) {
        throw platform::IndexOutOfBoundsException("Range out of bounds");
    }
    sendChannelDataAndBlock(
        SharedBytes::copyOf(data.subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(length))), type,
        nullptr);
}

}  // namespace brenlow::ssh
