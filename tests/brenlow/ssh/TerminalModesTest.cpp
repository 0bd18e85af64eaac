#include <gtest/gtest.h>

#include <set>

#include "brenlow/ssh/PacketTestSupport.h"
#include "brenlow/ssh/TerminalModes.h"
#include "common/logger/Log.h"
#include "common/logger/LoggerTestSupport.h"
#include "platform/Errors.h"

namespace brenlow::ssh {
namespace {

using Mode = TerminalModes::Mode;
using Builder = TerminalModes::TerminalModesBuilder;
using Pairs = std::vector<std::pair<Mode, std::uint32_t>>;
using packettest::Bytes;
using packettest::unhex;

Pairs decode(const Bytes& bytes) {
    return TerminalModes(Builder().fromBytes(bytes)).getModes();
}

TEST(TerminalModesTest, TableMatchesOpcodesInOrder) {
    const auto values = TerminalModes::values();
    ASSERT_EQ(values.size(), 56u);
    EXPECT_EQ(values.front(), Mode::VINTR);
    EXPECT_EQ(values.back(), Mode::TTY_OP_OSPEED);
    std::set<std::string_view> names;
    int previous = 0;
    for (Mode m : values) {
        EXPECT_GT(TerminalModes::opcode(m), previous) << TerminalModes::name(m);
        previous = TerminalModes::opcode(m);
        EXPECT_EQ(TerminalModes::fromMode(TerminalModes::opcode(m)), m);
        names.insert(TerminalModes::name(m));
    }
    EXPECT_EQ(names.size(), 56u);
    EXPECT_EQ(TerminalModes::name(Mode::VSWITCH), "VSWITCH");
    EXPECT_EQ(TerminalModes::opcode(Mode::VSWITCH), 16);
    EXPECT_EQ(TerminalModes::opcode(Mode::IUTF8), 42);
}

TEST(TerminalModesTest, OpcodesWithoutMemberFailWithTheirNumber) {
    for (int opcode : {0, 19, 20, 29, 43, 49, 63, 69, 76, 89, 94, 127, 130, 159, 160, 255}) {
        try {
            TerminalModes::fromMode(opcode);
            ADD_FAILURE() << opcode;
        } catch (const platform::IllegalStateException& e) {
            EXPECT_EQ(e.getMessage(), std::to_string(opcode));
        }
    }
}

struct DecodeCase {
    const char* name;
    const char* hex;
    Pairs expected;
};

class TerminalModesDecodeTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(TerminalModesDecodeTest, Decodes) {
    EXPECT_EQ(decode(unhex(GetParam().hex)), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Wire, TerminalModesDecodeTest,
                         ::testing::Values(DecodeCase{"terminated", "010000000300", {{Mode::VINTR, 3}}},
                                           DecodeCase{"unterminated", "2300000001", {{Mode::IGNCR, 1}}},
                                           DecodeCase{"empty", "", {}},
                                           DecodeCase{"endFirstIgnoresRest", "00ffffffff", {}},
                                           DecodeCase{"stopsAtEnd",
                                                      "3500000001"
                                                      "00"
                                                      "14",
                                                      {{Mode::ECHO, 1}}},
                                           DecodeCase{"repeatKeepsFirstPositionLaterValue",
                                                      "0100000003"
                                                      "0200000004"
                                                      "0100000009"
                                                      "00",
                                                      {{Mode::VINTR, 9}, {Mode::VQUIT, 4}}},
                                           DecodeCase{"speeds",
                                                      "8000009600"
                                                      "8100002580"
                                                      "00",
                                                      {{Mode::TTY_OP_ISPEED, 38400}, {Mode::TTY_OP_OSPEED, 9600}}},
                                           DecodeCase{"allBitsSet", "2affffffff", {{Mode::IUTF8, 0xffffffffu}}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TerminalModesTest, BadInputFailsButKeepsWhatWasDecoded) {
    Builder unknown;
    try {
        unknown.fromBytes(
            unhex("0100000003"
                  "a000000001"
                  "00"));
        ADD_FAILURE();
    } catch (const platform::IllegalStateException& e) {
        EXPECT_EQ(e.getMessage(), "160");
    }
    EXPECT_EQ(unknown.getModes(), (Pairs{{Mode::VINTR, 3}}));

    Builder truncated;
    try {
        truncated.fromBytes(
            unhex("0100000003"
                  "02000000"));
        ADD_FAILURE();
    } catch (const platform::IOException&) {
        ADD_FAILURE() << "the reader's failure must arrive wrapped";
    } catch (const platform::Exception& e) {
        ASSERT_TRUE(e.getCause());
        EXPECT_THROW(std::rethrow_exception(e.getCause()), platform::EOFException);
    }
    EXPECT_EQ(truncated.getModes(), (Pairs{{Mode::VINTR, 3}}));
}

TEST(TerminalModesTest, ReadsFromTheReadersPositionAndSnapshotsTheBuilder) {
    const Bytes bytes = unhex(
        "ff"
        "3500000001"
        "00"
        "ee");
    common::util::ByteArrayReader reader(bytes);
    reader.skip(1);
    Builder builder;
    builder.read(reader);
    EXPECT_EQ(reader.getPosition(), 7u);  // stops just after TTY_OP_END

    TerminalModes modes(builder);
    builder.withMode(Mode::ECHO, 0).withMode(Mode::ISIG, 1);
    EXPECT_EQ(modes.getModes(), (Pairs{{Mode::ECHO, 1}}));
    EXPECT_EQ(modes.get(Mode::ECHO), 1u);
    EXPECT_FALSE(modes.contains(Mode::ISIG));
    EXPECT_THROW(modes.get(Mode::ISIG), platform::IllegalArgumentException);
}

TEST(TerminalModesTest, WithModeLogsPaddedNameAndUnsignedHex) {
    common::logger::test::RecordingContext context(common::logger::Level::DEBUG);
    common::logger::Log::setupCurrentContext(&context);
    Builder().withMode(Mode::IUTF8, 0xffffffffu).withMode(Mode::TTY_OP_ISPEED, 0x2580).withMode(Mode::VINTR, 0);
    common::logger::Log::clearCurrentContext();
    ASSERT_EQ(context.entries.size(), 3u);
    EXPECT_EQ(context.entries[0].text, "{}: 0x{}|IUTF8        |ffffffff");
    EXPECT_EQ(context.entries[1].text, "{}: 0x{}|TTY_OP_ISPEED|2580");
    EXPECT_EQ(context.entries[2].text, "{}: 0x{}|VINTR        |0");
}

// A modes string sent by a real client from a real terminal: every opcode in it must be known,
// and re-encoding must give the same bytes (it has no repeats and ends with TTY_OP_END).
TEST(TerminalModesTest, DecodesCapturedClientModesExactly) {
    const auto cases = packettest::loadVectors("openssh-pty-modes.txt");
    ASSERT_EQ(cases.size(), 1u);
    const Bytes blob = cases[0].bytes("modes");
    ASSERT_EQ(blob.size() % 5, 1u);

    const TerminalModes modes(Builder().fromBytes(blob));
    EXPECT_EQ(modes.getModes().size(), blob.size() / 5);
    for (std::size_t i = 0; i + 1 < blob.size(); i += 5)
        EXPECT_TRUE(modes.contains(TerminalModes::fromMode(blob[i]))) << "opcode " << int(blob[i]);
    EXPECT_TRUE(modes.contains(Mode::TTY_OP_ISPEED));
    EXPECT_TRUE(modes.contains(Mode::VINTR));
    EXPECT_EQ(modes.get(Mode::VINTR), 3u);  // ^C
    EXPECT_EQ(modes.toBytes(), blob);
}

}  // namespace
}  // namespace brenlow::ssh
