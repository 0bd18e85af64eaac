/*
 * Checks that SftpMessage reads a one-byte type and a four-byte big-endian request id from the
 * front of a packet and leaves the body unread, and that a packet too short for this header
 * throws.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "client/sftp/SftpMessage.h"
#include "platform/Errors.h"

namespace client::sftp {
namespace {

TEST(SftpMessageTest, ReadsTheTypeAndRequestIdAndStandsAtTheBody) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> packet;
        std::int32_t type;
        std::int32_t id;
    };
    // The id is compared as a signed number: ff ff ff ff gives -1 and 80 00 00 00 gives INT32_MIN.
    // The type stays unsigned, so 255 is not -1.
    const Case cases[] = {
        {"status", {101, 0, 0, 0, 7, 0, 0, 0, 1}, 101, 7},
        {"largest id wraps", {102, 0xff, 0xff, 0xff, 0xff}, 102, -1},
        {"id 2^31", {255, 0x80, 0, 0, 0, 9}, 255, INT32_MIN},
        {"type 0", {0, 0x7f, 0xff, 0xff, 0xff}, 0, INT32_MAX},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SftpMessage message(c.packet);
        EXPECT_EQ(message.getType(), c.type);
        EXPECT_EQ(message.getMessageId(), c.id);
        EXPECT_EQ(message.getPosition(), 5u);
        EXPECT_EQ(message.available(), c.packet.size() - 5);
    }
    SftpMessage status({101, 0, 0, 0, 7, 0, 0, 0, 1});
    EXPECT_EQ(status.readInt(), 1u);
}

TEST(SftpMessageTest, FewerThanFiveBytesFailWithEndOfData) {
    for (std::size_t n = 0; n < 5; ++n) {
        SCOPED_TRACE(n);
        EXPECT_THROW(SftpMessage(std::vector<std::uint8_t>(n, 1)), platform::EOFException);
    }
}

}  // namespace
}  // namespace client::sftp
