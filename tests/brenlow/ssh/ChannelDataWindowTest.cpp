/*
 * Checks the arithmetic of a channel's flow-control window and the waiting built on it. Space goes
 * down by consume and up by adjust, and a step outside the unsigned 32-bit range throws and leaves
 * the value as it was. The minimum decides when a top-up is due and the maximum how large it is.
 * Waiting needs the window's own lock held, and both adjust and close wake the waiter.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "brenlow/ssh/ChannelDataWindow.h"
#include "platform/Errors.h"

namespace brenlow::ssh {
namespace {

using common::util::UnsignedInteger32;
constexpr std::int64_t kMax32 = UnsignedInteger32::MAX_VALUE;

ChannelDataWindow window(std::int64_t space, std::int64_t maximum, std::int64_t minimum) {
    // The braces construct the returned window in place, so the type needs no copy or move. The
    // packet size plays no part in these tests.
    return {UnsignedInteger32(space), UnsignedInteger32(maximum), UnsignedInteger32(minimum), 32768};
}

TEST(ChannelDataWindowTest, ConsumeAndAdjustNeverWrap) {
    ChannelDataWindow w(UnsignedInteger32(100), UnsignedInteger32(100), UnsignedInteger32(0), 16384);
    EXPECT_EQ(w.getPacketSize(), 16384);
    w.consume(40);
    EXPECT_EQ(w.getWindowSpace().longValue(), 60);
    // 61 from 60 would go below zero; the throw leaves the 60 untouched, as the check after the
    // next line shows.
    EXPECT_THROW(w.consume(61), platform::NumberFormatException);
    // A negative count would enlarge the window, so it is refused too.
    EXPECT_THROW(w.consume(-1), platform::NumberFormatException);
    EXPECT_EQ(w.getWindowSpace().longValue(), 60);
    w.consume(60);
    EXPECT_EQ(w.getWindowSpace().longValue(), 0);
    EXPECT_THROW(w.consume(1), platform::NumberFormatException);

    w.adjust(UnsignedInteger32(0));
    EXPECT_EQ(w.getWindowSpace().longValue(), 0);
    w.adjust(UnsignedInteger32(kMax32));
    EXPECT_EQ(w.getWindowSpace().longValue(), kMax32);
    // The space is already the largest 32-bit value, so even 1 more must throw instead of wrapping
    // to 0.
    EXPECT_THROW(w.adjust(UnsignedInteger32(1)), platform::NumberFormatException);
    EXPECT_EQ(w.getWindowSpace().longValue(), kMax32);
}

TEST(ChannelDataWindowTest, AdjustmentThresholdAndCount) {
    struct Case {
        std::int64_t space, maximum, minimum;
        bool required;
    };
    // The comparison is strict: 131071 is below 131072 and needs a top-up, 131072 does not, and 0
    // against a minimum of 0 does not either.
    for (const auto& c : {Case{131071, 1024000, 131072, true}, Case{131072, 1024000, 131072, false},
                          Case{0, 0, 0, false}, Case{0, kMax32, kMax32, true}, Case{kMax32, kMax32, kMax32, false}}) {
        auto w = window(c.space, c.maximum, c.minimum);
        EXPECT_EQ(w.isAdjustRequired(), c.required) << c.space << " < " << c.minimum;
    }

    auto local = window(100000, 1024000, 131072);
    // The top-up refills to the maximum, not to the minimum: 1024000 - 100000 = 924000.
    EXPECT_EQ(local.getAdjustCount().longValue(), 924000);
    local.adjust(local.getAdjustCount());
    EXPECT_EQ(local.getWindowSpace().longValue(), 1024000);
    EXPECT_EQ(local.getAdjustCount().longValue(), 0);

    // The ceiling lowered under a running channel: no negative top-up.
    local.setMaximumWindowSpace(UnsignedInteger32(500000));
    // 500000 - 1024000 is negative, which the unsigned type cannot hold, so asking for the count
    // throws.
    EXPECT_THROW(local.getAdjustCount(), platform::NumberFormatException);
    // The setters do not compare the two limits: a minimum above the maximum is stored, and
    // 1024000 < 2000000 then asks for an adjustment.
    local.setMinimumWindowSpace(UnsignedInteger32(2000000));
    EXPECT_EQ(local.getMinimumWindowSpace().longValue(), 2000000);
    EXPECT_EQ(local.getMaximumWindowSpace().longValue(), 500000);
    EXPECT_TRUE(local.isAdjustRequired());
}

TEST(ChannelDataWindowTest, AdjustAndCloseWakeWaiters) {
    auto w = window(0, 1000, 0);
    std::atomic<bool> sawSpace{false};
    std::thread waiter([&] {
        std::unique_lock held(w.lock());
        const auto start = std::chrono::steady_clock::now();
        // Rechecks the space after each wake-up, since a wait may end without any. The 10 s cap
        // keeps a lost wake-up from hanging the test.
        while (w.getWindowSpace().longValue() == 0 &&
               std::chrono::steady_clock::now() - start < std::chrono::seconds(10))
            w.waitFor(held, 10000);
        sawSpace = w.getWindowSpace().longValue() > 0;
    });
    // Gives the waiter time to block first. If it is slower, it finds the 10 bytes on its first
    // check and does not wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto before = std::chrono::steady_clock::now();
    w.adjust(UnsignedInteger32(10));
    waiter.join();
    EXPECT_TRUE(sawSpace);
    // Well under the 10 s wait, so the waiter was woken by adjust and did not simply run out of
    // time.
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));

    std::atomic<bool> woke{false};
    std::thread closed([&] {
        std::unique_lock held(w.lock());
        // A single wait without a condition, because close changes no space the waiter could
        // check; the window still holds 10 afterwards.
        w.waitFor(held, 10000);
        woke = true;
    });
    // close wakes nobody that has not started waiting yet, so repeat until the waiter is gone.
    const auto start = std::chrono::steady_clock::now();
    while (!woke && std::chrono::steady_clock::now() - start < std::chrono::seconds(5)) {
        w.close();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    closed.join();
    EXPECT_TRUE(woke);
    EXPECT_EQ(w.getWindowSpace().longValue(), 10);

    // Names the right mutex but does not own it, so waitFor must refuse it before trying to wait.
    std::unique_lock<std::recursive_mutex> notHeld(w.lock(), std::defer_lock);
    EXPECT_THROW(w.waitFor(notHeld, 1), platform::IllegalStateException);
}

}  // namespace
}  // namespace brenlow::ssh
