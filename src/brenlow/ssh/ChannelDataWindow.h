#pragma once
// One direction's SSH flow-control window of a channel (RFC 4254 section 5.2): the bytes that may
// still travel, the ceiling an adjustment tops up to, the floor below which one is due, and the
// largest packet allowed. A channel owns two: its local window (what the peer may send us) and its
// remote window (what we may send).
//
// Thread safety: every operation takes the window's own lock, so the connection's task threads,
// application threads and selector threads may all call it. The lock is recursive and available
// through lock() so the owning channel can check, consume and adjust as one step (and queue its
// window adjustment while holding it); lock order where two are held: cache -> local window, and
// channel -> remote window.
//
// Arithmetic never wraps: a step that would take the space below 0 or past 2^32 - 1 throws
// platform::NumberFormatException (from UnsignedInteger32) and leaves the window as it was.
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "common/util/UnsignedInteger32.h"

namespace brenlow::ssh {

class ChannelDataWindow {
public:
    using UnsignedInteger32 = common::util::UnsignedInteger32;

    // windowSpace is the starting space; a remote window passes the peer's initial window size
    // as both space and maximum and 0 as minimum.
    ChannelDataWindow(UnsignedInteger32 windowSpace, UnsignedInteger32 maximumWindowSpace,
                      UnsignedInteger32 minimumWindowSpace, std::int32_t packetSize);
    ChannelDataWindow(const ChannelDataWindow&) = delete;
    ChannelDataWindow& operator=(const ChannelDataWindow&) = delete;

    UnsignedInteger32 getWindowSpace() const;
    // Deducts count; a count above the space (or negative) throws platform::NumberFormatException.
    void consume(std::int64_t count);
    // Adds count and wakes every thread waiting on the window; past 2^32 - 1 it throws
    // platform::NumberFormatException and wakes nobody.
    void adjust(const UnsignedInteger32& count);
    // Space strictly below the floor. A remote window (floor 0) never asks for one. While the
    // granted space holds the window below its maximum, the floor is at most the byte above half
    // of the granted space, so a small window is topped up once half of it is spent rather than
    // after every read.
    bool isAdjustRequired() const;
    // The floor isAdjustRequired compares the space with.
    UnsignedInteger32 getAdjustFloor() const;
    // Ceiling (getWindowCeiling) minus space; platform::NumberFormatException when the space is
    // above the maximum (the maximum was lowered while the channel ran), 0 when it is above a
    // granted space.
    UnsignedInteger32 getAdjustCount() const;
    // What the owner's connection lets this window hold (ChannelWindowBudget), when that is less
    // than the maximum: adjustments then top up to it. Unlimited until set.
    void setGrantedWindowSpace(const UnsignedInteger32& value);
    UnsignedInteger32 getGrantedWindowSpace() const;
    // The most the window tops up to: the smaller of the maximum and the granted space.
    UnsignedInteger32 getWindowCeiling() const;
    UnsignedInteger32 getMinimumWindowSpace() const;
    UnsignedInteger32 getMaximumWindowSpace() const;
    void setMaximumWindowSpace(const UnsignedInteger32& value);
    void setMinimumWindowSpace(const UnsignedInteger32& value);
    std::int32_t getPacketSize() const;
    // Wakes every waiter so it can re-check whatever ended its wait; changes nothing.
    void close();

    // For the channel's compound steps (consume then evaluate then adjust). Recursive, so the
    // window's own operations may be called while it is held.
    std::recursive_mutex& lock() const noexcept { return mutex_; }
    // Waits at most millis on the window (woken by adjust and close) and returns; the caller
    // re-checks its own condition. The caller must hold lock() exactly once.
    void waitFor(std::unique_lock<std::recursive_mutex>& held, std::int64_t millis) const;

private:
    std::int64_t floorLocked() const noexcept;

    mutable std::recursive_mutex mutex_;
    mutable std::condition_variable_any changed_;
    UnsignedInteger32 maximumWindowSpace_;
    UnsignedInteger32 minimumWindowSpace_;
    UnsignedInteger32 windowSpace_;
    UnsignedInteger32 grantedWindowSpace_{UnsignedInteger32::MAX_VALUE};
    std::int32_t packetSize_;
};

}  // namespace brenlow::ssh
