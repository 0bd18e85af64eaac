#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

#include "platform/Clock.h"

namespace platform {
namespace {

TEST(ClockTest, ManualClockMovesOnlyWhenTold) {
    ManualClock clock(5000);
    EXPECT_EQ(clock.currentTimeMillis(), 5000);
    EXPECT_EQ(clock.monotonicMillis(), 5000);
    clock.advance(250);
    EXPECT_EQ(clock.currentTimeMillis(), 5250);
    EXPECT_EQ(clock.monotonicMillis(), 5250);
    clock.set(10);
    EXPECT_EQ(clock.currentTimeMillis(), 10);
    EXPECT_EQ(ManualClock().currentTimeMillis(), 1'000'000);
}

TEST(ClockTest, SystemClockTellsWallTimeAndNeverGoesBack) {
    const Clock& clock = systemClock();
    EXPECT_EQ(&clock, &systemClock());
    // The wall clock is the system's, which another process (a time daemon) may step: the reading
    // must lie between two of its own on either side, asked again if a step came between them.
    const auto wall = [] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    };
    std::int64_t before = 0, reading = 0, after = 0;
    for (int attempt = 0; attempt < 20; ++attempt) {
        before = wall();
        reading = clock.currentTimeMillis();
        after = wall();
        if (before <= after) break;
    }
    EXPECT_LE(before, reading);
    EXPECT_LE(reading, after);
    auto last = clock.monotonicMillis();
    for (int i = 0; i < 1000; ++i) {
        auto now = clock.monotonicMillis();
        ASSERT_GE(now, last);
        last = now;
    }
}

}  // namespace
}  // namespace platform
