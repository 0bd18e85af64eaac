#include <gtest/gtest.h>

#include <memory>

#include "brenlow/ssh/PacketPool.h"
#include "platform/Errors.h"

namespace brenlow::ssh {
namespace {

TEST(PacketPoolTest, HandsOutNewPacketsWhenEmptyAndPooledOnesOldestFirstAndReset) {
    PacketPool pool;
    auto a = pool.getPacket();
    auto b = pool.getPacket();
    ASSERT_TRUE(a && b);
    EXPECT_NE(a, b);
    EXPECT_EQ(a->size(), 4u);  // just the length placeholder

    a->writeInt(7);
    a->writeString("payload");
    a->finish();
    pool.putPacket(a);
    pool.putPacket(b);

    auto first = pool.getPacket();
    EXPECT_EQ(first, a);
    EXPECT_EQ(first->size(), 4u);
    EXPECT_EQ(first->data()[3], 0u);
    EXPECT_EQ(pool.getPacket(), b);
    auto fresh = pool.getPacket();
    EXPECT_NE(fresh, a);
    EXPECT_NE(fresh, b);
}

TEST(PacketPoolTest, RefusesANullPacket) {
    PacketPool pool;
    EXPECT_THROW(pool.putPacket(nullptr), platform::NullPointerException);
    EXPECT_NE(pool.getPacket(), nullptr);
}

}  // namespace
}  // namespace brenlow::ssh
