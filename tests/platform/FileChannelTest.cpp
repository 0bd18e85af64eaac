// Positional reads and writes of a file channel: one call at an offset, the channel's own
// position left alone, holes where a write lands past the end.
#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/Errors.h"
#include "platform/FileSystem.h"
#include "support/TempDir.h"

namespace platform {
namespace {

std::span<const std::uint8_t> bytes(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(FileChannelTest, PositionalCallsUseTheirOffsetAndLeaveThePosition) {
    test_support::TempDir dir("platform-file-channel");
    OpenOptions options;
    options.read = options.write = options.create = true;
    FileChannel channel = FileChannel::open(dir.path() / "f", options);

    channel.write(bytes("0123456789"));
    channel.seek(2);
    channel.writeAt(12, bytes("xy"));  // past the end: a hole of two zero bytes
    EXPECT_EQ(channel.position(), 2);
    EXPECT_EQ(channel.size(), 14);

    std::vector<std::uint8_t> out(8);
    ASSERT_EQ(channel.readAt(6, out), 8);
    EXPECT_EQ(std::string(out.begin(), out.end()), std::string("6789\0\0xy", 8));
    EXPECT_EQ(channel.position(), 2);
    // The plain read still goes on from the channel's own position.
    std::vector<std::uint8_t> plain(3);
    ASSERT_EQ(channel.read(plain), 3);
    EXPECT_EQ(std::string(plain.begin(), plain.end()), "234");

    EXPECT_EQ(channel.readAt(14, out), -1);
    EXPECT_EQ(channel.readAt(100, out), -1);
    EXPECT_EQ(channel.readAt(0, std::span<std::uint8_t>()), 0);
    EXPECT_THROW(channel.readAt(-1, out), IllegalArgumentException);
    EXPECT_THROW(channel.writeAt(-1, bytes("z")), IllegalArgumentException);
    channel.close();
    EXPECT_THROW(channel.readAt(0, out), IOException);
}

}  // namespace
}  // namespace platform
