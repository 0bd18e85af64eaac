// Client-sent text in log lines: nothing a client sends can start a new log line, move the
// cursor of a terminal that shows the log, or pass invalid UTF-8 on; well-formed text stays
// readable, and a long path is cut to a bounded size.
#include <gtest/gtest.h>

#include <string>

#include "common/sftp/server/SftpLogText.h"

namespace common::sftp::server {
namespace {

struct EscapeCase {
    const char* name;
    std::string input;
    std::string expected;
};

class EscapeForLogTest : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(EscapeForLogTest, Escapes) {
    EXPECT_EQ(escapeForLog(GetParam().input), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Text, EscapeForLogTest,
    ::testing::Values(EscapeCase{"plain", "/home/user/file.txt", "/home/user/file.txt"}, EscapeCase{"empty", "", ""},
                      EscapeCase{"backslash", "a\\b", "a\\\\b"},
                      // A forged second log line stays on the first.
                      EscapeCase{"lineEnds", "x\n2026-01-01 ERROR forged\r", "x\\n2026-01-01 ERROR forged\\r"},
                      EscapeCase{"tab", "a\tb", "a\\tb"}, EscapeCase{"escapeSequence", "\x1b[2J", "\\x1b[2J"},
                      EscapeCase{"nulAndDel", std::string("a\0b\x7f", 4), "a\\x00b\\x7f"},
                      EscapeCase{"utf8Kept", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
                                 "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
                      EscapeCase{"c1Control",
                                 "a\xc2\x9b"
                                 "2Jz",
                                 "a\\xc2\\x9b2Jz"},
                      EscapeCase{"loneContinuation", "a\x80z", "a\\x80z"},
                      EscapeCase{"truncatedSequence", "a\xe2\x82", "a\\xe2\\x82"},
                      EscapeCase{"overlongSlash", "\xc0\xaf", "\\xc0\\xaf"},
                      EscapeCase{"overlongThreeBytes", "\xe0\x80\xaf", "\\xe0\\x80\\xaf"},
                      EscapeCase{"surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
                      EscapeCase{"beyondUnicode", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
                      EscapeCase{"latin1", "\xe9t\xe9", "\\xe9t\\xe9"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(EscapeForLogLengthTest, LongTextIsCutAndNamesItsLength) {
    std::string exact(512, 'a');
    EXPECT_EQ(escapeForLog(exact), exact);

    std::string longer(513, 'a');
    EXPECT_EQ(escapeForLog(longer), exact + "\u2026(513 bytes)");

    // The cut counts input bytes, so escaping cannot make the line grow without bound either.
    std::string controls(100000, '\n');
    std::string escaped = escapeForLog(controls);
    EXPECT_EQ(escaped.size(), 512 * 2 + std::string("\u2026(100000 bytes)").size());
}

TEST(EscapeForLogLengthTest, SequenceCutAtTheLimitIsEscapedNotPassedOnHalf) {
    std::string text(511, 'a');
    text += "\xe2\x82\xac";  // starts at byte 511: only its first byte is within the limit
    EXPECT_EQ(escapeForLog(text), std::string(511, 'a') + "\\xe2\u2026(514 bytes)");
}

}  // namespace
}  // namespace common::sftp::server
