#pragma once
// The bounded cache in which a channel keeps received data until the application reads it: one
// array that doubles as more data waits unread, up to the channel's maximum window space (or the
// smaller window its connection's budget granted), so a peer that respects the window we
// advertised can never overfill it, and a channel holds about twice the most its reader has left
// unread (next to nothing for a quiet one), not a window's worth. Reading charges the bytes to the owner's local
// window, so window adjustments follow the reader rather than the arrival of data.
//
// The owner link is the small CachingDataWindow::Owner interface below rather than the channel
// type itself, so this file knows nothing of ChannelNG; the channel implements it (or hands in an
// adapter). The owner is a plain back-reference and must outlive the cache (the channel owns its
// caches). A cache without owner charges nothing and checks no overrun.
//
// Thread safety: every operation takes the cache's own mutex, copies included; waits release it.
// Lock order: cache -> owner's local window (get charges the owner under the cache's lock, and put
// asks the owner for its window under it). Compound readers (the channel input stream) take the
// mutex with lock() and use the overloads that take the held guard.
//
// With an owner, data that passes the overrun check always fits at once as long as the capacity is
// at least the owner's window, so a peer that keeps to the window never makes put wait and never
// holds back the connection's other channels; only an unbound cache (or one whose owner's window
// outgrew its capacity) waits for a reader.
//
// Time: put's time-out is measured on the injected platform::Clock over the whole put, not per
// wait slice, so a put that cannot make room within the limit does fail. Slices are real-time
// condition-variable waits, kept because the injected clock notifies nobody when it moves; a test
// driving a ManualClock sees the failure within one slice after advancing the clock past the
// limit. An interrupt ends a put's wait at once. A get waits without slices: every change it
// waits for (a put, the close) notifies under the cache's lock.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "common/util/ByteBuffer.h"
#include "common/util/UnsignedInteger32.h"
#include "platform/Clock.h"
#include "platform/Errors.h"

namespace brenlow::ssh {

// The peer sent more than the window it was given. The data is not taken into the cache: the
// channel should treat this as a protocol violation of the peer, not as a closed cache.
class ChannelWindowOverrunException : public platform::IOException {
public:
    explicit ChannelWindowOverrunException(const std::string& message) : platform::IOException(message) {}
};

class CachingDataWindow {
public:
    using Guard = std::unique_lock<std::mutex>;

    static constexpr std::int64_t DEFAULT_PUT_TIMEOUT_MILLIS = 30000;
    static constexpr std::int64_t DEFAULT_WAIT_SLICE_MILLIS = 1000;

    // What the cache needs of the channel whose local window it charges.
    class Owner {
    public:
        virtual ~Owner() = default;
        // Charges bytes just taken out of the cache to the local window (and may queue a window
        // adjustment). Called with the cache's mutex held. An IOException passes to get's caller
        // after the bytes were taken.
        virtual void consumeWindowSpace(std::int32_t count) = 0;
        // The local window's current space. Under the cache's mutex, bytes the peer may still send
        // = this space - unread cached bytes; put fails with ChannelWindowOverrunException when
        // new data exceeds it.
        virtual common::util::UnsignedInteger32 getLocalWindowSpace() const = 0;
        // The most the local window may be topped up to now; the array grows no further than
        // this (or what arrives) ahead of need. Called with the cache's mutex held.
        virtual common::util::UnsignedInteger32 getLocalWindowCeiling() const {
            return common::util::UnsignedInteger32(common::util::UnsignedInteger32::MAX_VALUE);
        }
    };

    // capacity: the channel's maximum window space, the most the array grows to (negative throws
    // platform::IllegalArgumentException). owner may be null.
    CachingDataWindow(std::int32_t capacity, Owner* owner, const platform::Clock& clock = platform::systemClock());
    CachingDataWindow(const CachingDataWindow&) = delete;
    CachingDataWindow& operator=(const CachingDataWindow&) = delete;
    virtual ~CachingDataWindow() = default;

    // The limit over the whole of one put; 30000 ms unless changed.
    void setPutTimeout(std::int64_t millis);
    std::int64_t getPutTimeout() const;
    // Length of each real-time wait inside put; 1000 ms unless changed (tests shorten it).
    void setWaitSlice(std::int64_t millis);

    // Appends all remaining bytes of data (its position advances, limit untouched), waiting in
    // slices for room. Empty data returns at once, also on a closed cache. Throws
    // platform::EOFException (no message) once the cache is closed;
    // platform::IllegalStateException "Timeout trying to put %d bytes into cache with %d remaining"
    // when the put outlasts the put time-out; "Interrupted during cache put wait" when the calling
    // platform::Thread was interrupted; ChannelWindowOverrunException when the owner's window does
    // not cover the data (nothing of that data is taken then).
    void put(common::util::ByteBuffer& data);
    // Same over a span; all of it is in when it returns.
    void put(std::span<const std::uint8_t> data);
    // The same, leaving the readers' wake-up to a later notifyWaiters when the bytes fit at once
    // (a put that must wait for room wakes them first): a run of packets then wakes a reader
    // once, not once per packet.
    void putQuietly(std::span<const std::uint8_t> data);

    // Blocks while the cache is empty and open; copies up to length bytes into
    // dest[offset, offset + length) and returns the count (0 when the cache was closed empty
    // meanwhile). platform::EOFException (no message) when closed and drained;
    // platform::IndexOutOfBoundsException for a range outside dest.
    std::int32_t get(std::span<std::uint8_t> dest, std::int32_t offset, std::int32_t length);
    std::int32_t get(Guard& held, std::span<std::uint8_t> dest, std::int32_t offset, std::int32_t length);
    // The same into a byte buffer, up to its remaining space.
    std::int32_t get(common::util::ByteBuffer& dest);
    std::int32_t get(Guard& held, common::util::ByteBuffer& dest);

    // The size of the array that holds the data now (0 once released).
    std::size_t allocatedBytes() const;
    // Unread bytes (0 once the buffer was released).
    std::int32_t remaining() const;
    std::int32_t remaining(const Guard& held) const;
    bool hasRemaining() const;
    // Open, or still holding unread bytes.
    bool isOpen() const;
    bool isOpen(const Guard& held) const;
    // platform::EOFException (no message), releasing the buffer, when isOpen is false.
    void verifyOpen();
    void verifyOpen(const Guard& held);
    // Waits at most millis for a put, a get or a close; returns either way.
    void waitFor(std::int64_t millis);
    void waitFor(Guard& held, std::int64_t millis);
    // Waits for the next put, get, close or notifyWaiters, with no limit (a spurious wake-up may
    // end it sooner); the caller tests what it waits for around it, under the same guard.
    void wait(Guard& held);
    // How many times notifyWaiters has run: a caller that looks at outside state with the lock let
    // go compares it before and after, and waits only when no wake-up came in between.
    std::uint64_t wakeUps(const Guard& held) const;
    // Wakes every waiter, after the caller has changed what they wait on (end of file, close);
    // takes the cache's lock for a moment, so the caller must not hold it.
    void notifyWaiters();
    // Marks the cache closed; unread bytes stay readable, the buffer goes once they are read.
    // Idempotent. Wakes waiters so no reader or writer sleeps on a closed cache.
    void close();

    // The cache's mutex, for a caller that checks and reads as one step.
    Guard lock() const { return Guard(mutex_); }

protected:
    // For subclasses that move bytes straight between the cache and a socket, under the held
    // guard. freeSpace compacts, grows the array where the capacity allows, and returns the room
    // behind the unread bytes (empty once closed or released, or while the capacity is full); commitPut(held, n) makes
    // the first n bytes of it unread and wakes waiters.
    std::span<std::uint8_t> freeSpace(Guard& held);
    void commitPut(Guard& held, std::size_t n);
    // The unread bytes; commitGet(held, n) takes the first n of them, wakes waiters and charges
    // the owner (which may throw, after the bytes were taken).
    std::span<const std::uint8_t> unreadBytes(const Guard& held) const;
    void commitGet(Guard& held, std::size_t n);

private:
    // The smallest step the array grows by.
    static constexpr std::size_t MINIMUM_ALLOCATION = 32 * 1024;

    void compact() noexcept;
    // Room for `wanted` more bytes behind the unread ones, as far as the capacity allows.
    void makeRoom(std::size_t wanted);
    std::size_t unread() const noexcept { return limit_ - readPosition_; }
    void releaseBuffer() noexcept;
    void checkHeld(const Guard& held) const;
    std::int32_t take(Guard& held, std::uint8_t* dest, std::size_t length);
    // Copies data in pass by pass; `taken` counts what is in so far, also when it throws.
    void putBytes(std::span<const std::uint8_t> data, std::size_t& taken, bool wake = true);

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::uint8_t> buffer_;
    std::size_t capacity_ = 0;
    std::size_t readPosition_ = 0;
    std::size_t limit_ = 0;
    Owner* owner_;
    const platform::Clock& clock_;
    std::int64_t putTimeout_ = DEFAULT_PUT_TIMEOUT_MILLIS;
    std::int64_t waitSlice_ = DEFAULT_WAIT_SLICE_MILLIS;
    bool open_ = true;
    std::uint64_t wakeUps_ = 0;
};

}  // namespace brenlow::ssh
