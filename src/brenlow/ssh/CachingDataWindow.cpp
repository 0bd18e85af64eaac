#include "brenlow/ssh/CachingDataWindow.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>

#include "platform/Thread.h"

namespace brenlow::ssh {

CachingDataWindow::CachingDataWindow(std::int32_t capacity, Owner* owner, const platform::Clock& clock)
    : owner_(owner), clock_(clock) {
    if (capacity < 0) throw platform::IllegalArgumentException("Cache capacity must not be negative");
    // The array grows as data arrives, up to this: an idle channel holds no window's worth of it.
    capacity_ = static_cast<std::size_t>(capacity);
}

void CachingDataWindow::makeRoom(std::size_t wanted) {
    if (buffer_.size() - limit_ >= wanted) return;
    // Moving the unread bytes to the front costs as much as they are long; doing it on every put
    // made a lagging reader cost a copy of the whole backlog per packet. Only when the room behind
    // them is too small is it worth it.
    compact();
    if (buffer_.size() - limit_ >= wanted || buffer_.size() >= capacity_) return;
    // A small array while data comes now and then, doubled each time it does not hold what
    // arrives: it ends near twice the most the reader ever left unread, not at the whole window.
    // A window of 16 MB is seldom filled (an SFTP reader keeps about 1 MB in flight), and an
    // array of the whole window per channel made each busy client cost tens of megabytes.
    // The window may be held below the capacity (the connection's budget): the array then grows
    // only as far as the window can fill it.
    std::size_t whole = capacity_;
    if (owner_ != nullptr)
        whole = static_cast<std::size_t>(
            std::min<std::int64_t>(owner_->getLocalWindowCeiling().longValue(), static_cast<std::int64_t>(capacity_)));
    const std::size_t doubled = buffer_.empty() ? MINIMUM_ALLOCATION : std::min(2 * buffer_.size(), whole);
    buffer_.resize(std::min(std::max(limit_ + wanted, doubled), capacity_));
}

void CachingDataWindow::setPutTimeout(std::int64_t millis) {
    Guard held(mutex_);
    putTimeout_ = millis;
}

std::int64_t CachingDataWindow::getPutTimeout() const {
    Guard held(mutex_);
    return putTimeout_;
}

void CachingDataWindow::setWaitSlice(std::int64_t millis) {
    Guard held(mutex_);
    waitSlice_ = std::max<std::int64_t>(1, millis);
}

void CachingDataWindow::put(common::util::ByteBuffer& data) {
    if (!data.hasRemaining()) return;
    std::size_t taken = 0;
    const auto start = data.position();
    try {
        putBytes(data.array().subspan(start, data.remaining()), taken);
    } catch (...) {
        data.position(start + taken);
        throw;
    }
    data.position(start + taken);
}

void CachingDataWindow::put(std::span<const std::uint8_t> data) {
    std::size_t taken = 0;
    putBytes(data, taken);
}

void CachingDataWindow::putQuietly(std::span<const std::uint8_t> data) {
    std::size_t taken = 0;
    putBytes(data, taken, false);
}

void CachingDataWindow::putBytes(std::span<const std::uint8_t> data, std::size_t& taken, bool wake) {
    if (data.empty()) return;
    Guard held(mutex_);
    if (!open_) throw platform::EOFException();

    // Our local window minus what already sits unread is what the peer may still send; the window
    // may be ahead of the peer's view (adjustments are credited when queued), never behind it, so
    // this never refuses a peer that keeps to the window.
    if (owner_ != nullptr) {
        const std::int64_t credit = owner_->getLocalWindowSpace().longValue() - static_cast<std::int64_t>(unread());
        if (static_cast<std::int64_t>(data.size()) > credit)
            throw ChannelWindowOverrunException("Peer sent " + std::to_string(data.size()) +
                                                " bytes exceeding available window space of " +
                                                std::to_string(std::max<std::int64_t>(credit, 0)) + " bytes");
    }

    const std::int64_t started = clock_.monotonicMillis();
    for (;;) {
        if (!open_) throw platform::EOFException();
        makeRoom(data.size() - taken);
        const std::size_t n = std::min(data.size() - taken, buffer_.size() - limit_);
        if (n > 0) {
            std::memcpy(buffer_.data() + limit_, data.data() + taken, n);
            limit_ += n;
            taken += n;
        }
        if (taken == data.size()) {
            if (wake) changed_.notify_all();
            return;
        }
        // The reader must hear of what is in before this waits for it to make room.
        if (n > 0) changed_.notify_all();

        // The limit covers the whole put: a reader that never comes back must not stall the
        // connection's incoming data for ever.
        const std::int64_t elapsed = clock_.monotonicMillis() - started;
        if (elapsed >= putTimeout_)
            throw platform::IllegalStateException("Timeout trying to put " + std::to_string(data.size() - taken) +
                                                  " bytes into cache with " + std::to_string(unread()) + " remaining");
        // Still in slices: the limit is on the injected clock, which tells nobody when it moves.
        try {
            platform::Thread::waitFor(changed_, held, std::min(waitSlice_, putTimeout_ - elapsed),
                                      [&] { return !open_ || capacity_ - unread() > 0; });
        } catch (const platform::InterruptedException&) {
            throw platform::IllegalStateException("Interrupted during cache put wait", std::current_exception());
        }
    }
}

std::int32_t CachingDataWindow::get(std::span<std::uint8_t> dest, std::int32_t offset, std::int32_t length) {
    Guard held(mutex_);
    return get(held, dest, offset, length);
}

std::int32_t CachingDataWindow::get(Guard& held, std::span<std::uint8_t> dest, std::int32_t offset,
                                    std::int32_t length) {
    checkHeld(held);
    if (offset < 0 || length < 0 || static_cast<std::size_t>(offset) + static_cast<std::size_t>(length) > dest.size())
        throw platform::IndexOutOfBoundsException("Range " + std::to_string(offset) + "+" + std::to_string(length) +
                                                  " outside an array of " + std::to_string(dest.size()));
    verifyOpen(held);
    if (length == 0) return 0;
    return take(held, dest.data() + offset, static_cast<std::size_t>(length));
}

std::int32_t CachingDataWindow::get(common::util::ByteBuffer& dest) {
    Guard held(mutex_);
    return get(held, dest);
}

std::int32_t CachingDataWindow::get(Guard& held, common::util::ByteBuffer& dest) {
    checkHeld(held);
    verifyOpen(held);
    if (!dest.hasRemaining()) return 0;
    const auto start = dest.position();
    const auto n = take(held, dest.array().data() + start, dest.remaining());
    dest.position(start + static_cast<std::size_t>(n));
    return n;
}

std::int32_t CachingDataWindow::take(Guard& held, std::uint8_t* dest, std::size_t length) {
    // Every put and the close notify under this lock, so one wait to the change is enough.
    changed_.wait(held, [&] { return unread() > 0 || !open_; });
    const std::size_t n = std::min(length, unread());
    if (n > 0) std::memcpy(dest, buffer_.data() + readPosition_, n);
    commitGet(held, n);
    return static_cast<std::int32_t>(n);
}

void CachingDataWindow::compact() noexcept {
    if (readPosition_ == 0) return;
    const auto count = unread();
    std::memmove(buffer_.data(), buffer_.data() + readPosition_, count);
    readPosition_ = 0;
    limit_ = count;
}

std::span<std::uint8_t> CachingDataWindow::freeSpace(Guard& held) {
    checkHeld(held);
    if (!open_) return {};
    makeRoom(std::min(capacity_ - unread(), MINIMUM_ALLOCATION));
    return std::span(buffer_).subspan(limit_);
}

void CachingDataWindow::commitPut(Guard& held, std::size_t n) {
    checkHeld(held);
    if (n > buffer_.size() - limit_)
        throw platform::IndexOutOfBoundsException("Cannot commit " + std::to_string(n) + " bytes with " +
                                                  std::to_string(buffer_.size() - limit_) + " free");
    limit_ += n;
    if (n > 0) changed_.notify_all();
}

std::span<const std::uint8_t> CachingDataWindow::unreadBytes(const Guard& held) const {
    checkHeld(held);
    return std::span<const std::uint8_t>(buffer_).subspan(readPosition_, unread());
}

void CachingDataWindow::commitGet(Guard& held, std::size_t n) {
    checkHeld(held);
    if (n > unread())
        throw platform::IndexOutOfBoundsException("Cannot take " + std::to_string(n) + " bytes with " +
                                                  std::to_string(unread()) + " unread");
    readPosition_ += n;
    // Drained: the next put starts at the front again without a single byte moved.
    if (readPosition_ == limit_) readPosition_ = limit_ = 0;
    changed_.notify_all();
    // Charged under our lock on purpose: the owner's window and our unread count must move
    // together, or a concurrent put would see the peer's credit wrong.
    if (owner_ != nullptr && n > 0) owner_->consumeWindowSpace(static_cast<std::int32_t>(n));
}

std::size_t CachingDataWindow::allocatedBytes() const {
    Guard held(mutex_);
    return buffer_.size();
}

std::int32_t CachingDataWindow::remaining() const {
    Guard held(mutex_);
    return remaining(held);
}

std::int32_t CachingDataWindow::remaining(const Guard& held) const {
    checkHeld(held);
    return static_cast<std::int32_t>(unread());
}

bool CachingDataWindow::hasRemaining() const {
    return remaining() > 0;
}

bool CachingDataWindow::isOpen() const {
    Guard held(mutex_);
    return isOpen(held);
}

bool CachingDataWindow::isOpen(const Guard& held) const {
    checkHeld(held);
    return open_ || unread() > 0;
}

void CachingDataWindow::verifyOpen() {
    Guard held(mutex_);
    verifyOpen(held);
}

void CachingDataWindow::verifyOpen(const Guard& held) {
    if (isOpen(held)) return;
    releaseBuffer();
    throw platform::EOFException();
}

void CachingDataWindow::waitFor(std::int64_t millis) {
    Guard held(mutex_);
    waitFor(held, millis);
}

void CachingDataWindow::waitFor(Guard& held, std::int64_t millis) {
    checkHeld(held);
    if (millis <= 0) return;
    changed_.wait_for(held, std::chrono::milliseconds(millis));
}

void CachingDataWindow::wait(Guard& held) {
    checkHeld(held);
    changed_.wait(held);
}

std::uint64_t CachingDataWindow::wakeUps(const Guard& held) const {
    checkHeld(held);
    return wakeUps_;
}

void CachingDataWindow::notifyWaiters() {
    // Passing through the lock orders this wake-up after any reader's check of the state the
    // caller has just changed: a reader that saw the old state is already waiting, one that has
    // not looked yet will see the new state. Without it the wake-up can fall between a reader's
    // check and its wait, and the reader sleeps a whole slice.
    {
        Guard held(mutex_);
        ++wakeUps_;
    }
    changed_.notify_all();
}

void CachingDataWindow::close() {
    {
        Guard held(mutex_);
        if (!open_) return;
        open_ = false;
        if (unread() == 0) releaseBuffer();
    }
    changed_.notify_all();
}

void CachingDataWindow::releaseBuffer() noexcept {
    std::vector<std::uint8_t>().swap(buffer_);
    readPosition_ = 0;
    limit_ = 0;
}

void CachingDataWindow::checkHeld(const Guard& held) const {
    if (held.mutex() != &mutex_ || !held.owns_lock())
        throw platform::IllegalStateException("The cache's lock must be held by the caller");
}

}  // namespace brenlow::ssh
