// Peer text made safe for one log line: what can end a line, move the cursor or start a terminal
// sequence is escaped; printable ASCII and well-formed UTF-8 stay readable; long text is cut.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "common/util/LogSafeText.h"

namespace common::util {
namespace {

struct EscapeCase {
    const char* name;
    std::string in;
    std::string out;
    friend void PrintTo(const EscapeCase& c, std::ostream* os) { *os << c.name; }
};

class EscapeForLogTest : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(EscapeForLogTest, Escapes) {
    EXPECT_EQ(escapeForLog(GetParam().in), GetParam().out);
}

INSTANTIATE_TEST_SUITE_P(
    Text, EscapeForLogTest,
    ::testing::Values(
        EscapeCase{"PrintableAsciiAsItIs", "SSH-2.0-OpenSSH_9.2p1 Debian-2", "SSH-2.0-OpenSSH_9.2p1 Debian-2"},
        EscapeCase{"ForgedLine", "x\r28 Dec sshd: root logged in\n", "x\\r28 Dec sshd: root logged in\\n"},
        EscapeCase{"BackslashDoubledSoEscapesCannotBeForged", "a\\x1b", "a\\\\x1b"},
        EscapeCase{"NulEscBsDelTab", std::string("a\0b\x1b[2K\x08\x7f\t", 10), "a\\x00b\\x1b[2K\\x08\\x7f\\t"},
        EscapeCase{"Utf8Kept", "J\xc3\xbcrgen \xe2\x82\xac \xf0\x9f\x94\x91",
                   "J\xc3\xbcrgen \xe2\x82\xac \xf0\x9f\x94\x91"},
        EscapeCase{"C1ControlCsi",
                   "a\xc2\x9b"
                   "31m",
                   "a\\xc2\\x9b31m"},
        EscapeCase{"InvalidUtf8", "\xff\xc3(\xe0\x80\xaf\xed\xa0\x80", "\\xff\\xc3(\\xe0\\x80\\xaf\\xed\\xa0\\x80"},
        EscapeCase{"TruncatedSequenceAtTheEnd", "ok\xe2\x82", "ok\\xe2\\x82"}),
    [](const ::testing::TestParamInfo<EscapeCase>& info) { return std::string(info.param.name); });

TEST(EscapeForLogLimitTest, CutsLongTextAndNamesItsLength) {
    EXPECT_EQ(escapeForLog(std::string(10, 'a'), 4), "aaaa\u2026(10 bytes)");
    EXPECT_EQ(escapeForLog(std::string(4, 'a'), 4), "aaaa");
    // A cut inside a sequence leaves its first bytes escaped, never a broken character.
    EXPECT_EQ(escapeForLog("ab\xc3\xbc", 3), "ab\\xc3\u2026(4 bytes)");
}

}  // namespace
}  // namespace common::util
