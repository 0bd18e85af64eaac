#include <gtest/gtest.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "common/util/Packet.h"
#include "platform/Errors.h"

namespace common::util {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(PacketTest, FinishFillsTheLengthPlaceholder) {
    Packet p;
    EXPECT_EQ(p.toByteArray(), (Bytes{0, 0, 0, 0}));
    p.write(0x05);
    p.finish();
    EXPECT_EQ(p.toByteArray(), (Bytes{0, 0, 0, 1, 5}));

    p.writeInt(0x01020304);  // finish again after more writes
    p.finish();
    EXPECT_EQ(p.toByteArray(), (Bytes{0, 0, 0, 5, 5, 1, 2, 3, 4}));

    p.reset();
    p.finish();
    EXPECT_EQ(p.toByteArray(), (Bytes{0, 0, 0, 0}));
}

TEST(PacketTest, DefaultPacketHoldsATypicalMessageWithoutGrowing) {
    Packet p;
    const std::uint8_t* storage = p.data().data();
    p.write(Bytes(35000, 0x5a));
    p.finish();
    EXPECT_EQ(p.data().data(), storage);
    EXPECT_EQ(p.size(), 35004u);
    EXPECT_EQ(Bytes(p.data().begin(), p.data().begin() + 4), (Bytes{0, 0, 0x88, 0xb8}));
}

TEST(PacketTest, SetPositionBackFillsAFieldAndReturnsToTheEnd) {
    Packet p(16);
    p.write(94);  // message type
    std::size_t lengthField = p.size();
    p.writeInt(0);  // filled in below
    p.write(Bytes{'d', 'a', 't', 'a'});
    std::size_t end = p.setPosition(lengthField);
    EXPECT_EQ(end, 13u);
    EXPECT_EQ(p.size(), lengthField);
    p.writeInt(4);
    EXPECT_EQ(p.setPosition(end), 9u);
    p.finish();
    EXPECT_EQ(p.toByteArray(), (Bytes{0, 0, 0, 9, 94, 0, 0, 0, 4, 'd', 'a', 't', 'a'}));
}

TEST(PacketTest, SetPositionPastTheBufferGrowsWithZeros) {
    Packet p(0);
    p.setPosition(10);
    p.write(7);
    p.finish();
    EXPECT_EQ(p.toByteArray(), (Bytes{0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 7}));
}

// Spare room is not zeroed up front, so a position moved over bytes nobody wrote must zero them:
// the junk planted there stands for whatever the heap left in it.
TEST(PacketTest, SetPositionNeverExposesBytesNobodyWrote) {
    struct Case {
        const char* what;
        std::size_t capacity;
    };
    for (const Case& c : {Case{"inside the first buffer", 64}, Case{"past it", 8}}) {
        SCOPED_TRACE(c.what);
        Packet p(c.capacity);
        p.write(1);
        auto space = p.spaceAfterEnd(12);
        std::fill(space.begin(), space.end(), 0xEE);
        p.advance(2);  // only two of the planted bytes were "filled"
        p.setPosition(p.size() + 6);
        p.finish();
        EXPECT_EQ(p.toByteArray(), (Bytes{0, 0, 0, 9, 1, 0xEE, 0xEE, 0, 0, 0, 0, 0, 0}));
    }

    // A packet moved from keeps no claim on what it wrote before.
    Packet from(16);
    from.write(Bytes(12, 0x77));
    from.setPosition(from.size());
    Packet to(std::move(from));
    from.reset();
    auto space = from.spaceAfterEnd(12);
    std::fill(space.begin(), space.end(), 0xEE);
    from.setPosition(10);
    from.finish();
    EXPECT_EQ(from.toByteArray(), (Bytes{0, 0, 0, 6, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(to.size(), 16u);
}

TEST(PacketTest, SpaceAfterEndCountsOnlyWhatIsAdvanced) {
    Packet p(4);
    p.write(103);
    auto space = p.spaceAfterEnd(100);  // grows the buffer
    ASSERT_EQ(space.size(), 100u);
    space[0] = 'a';
    space[1] = 'b';
    EXPECT_EQ(p.size(), 5u) << "nothing of the space is part of the message yet";
    p.advance(2);
    p.finish();
    EXPECT_EQ(p.toByteArray(), (Bytes{0, 0, 0, 3, 103, 'a', 'b'}));
    EXPECT_THROW(p.advance(1 << 20), platform::IndexOutOfBoundsException);
    EXPECT_EQ(p.size(), 7u);
}

TEST(PacketTest, FinishInsideThePlaceholderIsRefused) {
    Packet p;
    p.setPosition(2);
    EXPECT_THROW(p.finish(), platform::IllegalStateException);
}

}  // namespace
}  // namespace common::util
