#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/util/Utils.h"
#include "platform/Errors.h"

namespace common::util {
namespace {

using Bytes = std::vector<std::uint8_t>;

std::string repeat(std::string_view unit, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i)
        out.append(unit);
    return out;
}

TEST(UtilsTest, WritesPlainHex) {
    EXPECT_EQ(Utils::bytesToHex(Bytes{0x00, 0xAB}), "00ab");
    EXPECT_EQ(Utils::bytesToHex(Bytes{}), "");
    EXPECT_EQ(Utils::bytesToHex(Bytes{0x01, 0xFE, 0x7F, 0x80}, 1, 2, 0, false, false), "fe7f");
    EXPECT_EQ(Utils::bytesToHex(Bytes{0x01, 0x02}, 0, 2, 0, true, false), "01 02 ");
    EXPECT_THROW(Utils::bytesToHex(Bytes{0x01, 0x02}, 1, 2, 0, false, false), platform::IndexOutOfBoundsException);
}

TEST(UtilsTest, WritesHexDumps) {
    EXPECT_EQ(Utils::bytesToHex(Bytes{0x00, 0xAB}, 0, 2, 1, true, false), "00 \r\nab \r\n");
    // A single line gets no line end, with or without the ASCII column.
    EXPECT_EQ(Utils::bytesToHex(Bytes{'h', 'i', 0x00}, 0, 3, 3, false, true), "686900 [ hi. ]");
    EXPECT_EQ(Utils::bytesToHex(Bytes{'h', 'i', 0x00}, 0, 3, 0, true, true), "68 69 00  [ hi. ]");
    // The rest line is padded to the full width, two columns per byte without spacing.
    EXPECT_EQ(Utils::bytesToHex(Bytes{'a', 'b', 'c'}, 0, 3, 2, false, true), "6162 [ ab ]\r\n63   [ c  ]");

    Bytes forty(40);
    for (std::size_t i = 0; i < forty.size(); ++i)
        forty[i] = static_cast<std::uint8_t>(0x41 + (i % 26));
    std::string firstLine;
    std::string firstColumn;
    for (std::size_t i = 0; i < 32; ++i) {
        firstLine += Utils::bytesToHex(Bytes{forty[i]}) + " ";
        firstColumn.push_back(static_cast<char>(forty[i]));
    }
    std::string secondLine;
    std::string secondColumn;
    for (std::size_t i = 32; i < 40; ++i) {
        secondLine += Utils::bytesToHex(Bytes{forty[i]}) + " ";
        secondColumn.push_back(static_cast<char>(forty[i]));
    }
    const std::string expected40 = firstLine + " [ " + firstColumn + " ]\r\n" + secondLine + repeat("   ", 24) + " [ " +
                                   secondColumn + repeat(" ", 24) + " ]";
    EXPECT_EQ(Utils::bytesToHex(forty, 0, 40, 32, true, true), expected40);

    Bytes sixtyFour(64, 0x0A);
    const std::string line = repeat("0a ", 32) + " [ " + repeat(".", 32) + " ]\r\n";
    EXPECT_EQ(Utils::bytesToHex(sixtyFour, 0, 64, 32, true, true), line + line);
}

TEST(UtilsTest, JoinsWithCommas) {
    EXPECT_EQ(Utils::csv(), "");
    EXPECT_EQ(Utils::csv("a"), "a");
    EXPECT_EQ(Utils::csv("a", "", "b"), "a,,b");
    EXPECT_EQ(Utils::csv("", "", "a", "b"), "a,b");
    EXPECT_EQ(Utils::csv({"x", "y"}), "x,y");
    const std::vector<std::string> items{"", "p", "", "q"};
    EXPECT_EQ(Utils::csv(items), "p,,q");
    const std::string owned = "s";
    const std::string_view viewed = "v";
    EXPECT_EQ(Utils::csv(owned, viewed, "c"), "s,v,c");
}

TEST(UtilsTest, TestsBlanksAndDefaults) {
    EXPECT_TRUE(Utils::isBlank(nullptr));
    EXPECT_TRUE(Utils::isBlank(std::nullopt));
    EXPECT_TRUE(Utils::isBlank(""));
    EXPECT_TRUE(Utils::isBlank(" \t \r\n"));
    EXPECT_TRUE(Utils::isBlank(std::string("\x01\x1f ", 3)));
    EXPECT_FALSE(Utils::isBlank(" x "));
    EXPECT_FALSE(Utils::isBlank("\xc2\xa0"));  // only codes 0 to 32 are blank
    EXPECT_TRUE(Utils::isNotBlank(std::string("a")));
    EXPECT_FALSE(Utils::isNotBlank(nullptr));
    const std::optional<std::string> unset;
    EXPECT_TRUE(Utils::isBlank(unset));

    EXPECT_EQ(Utils::defaultString("", "x"), "x");
    EXPECT_EQ(Utils::defaultString(nullptr, "x"), "x");
    EXPECT_EQ(Utils::defaultString(std::nullopt, "x"), "x");
    EXPECT_EQ(Utils::defaultString(" ", "x"), " ");
    EXPECT_EQ(Utils::defaultString("value", "x"), "value");
}

TEST(UtilsTest, Pads) {
    EXPECT_EQ(Utils::pad(3), "   ");
    EXPECT_EQ(Utils::pad(0), "");
    EXPECT_EQ(Utils::pad(-2), "");
    EXPECT_EQ(Utils::rightPad("ECHO", 13), "ECHO         ");
    EXPECT_EQ(Utils::rightPad("VERYLONGMODENAME", 13), "VERYLONGMODENAME");
    EXPECT_EQ(Utils::rightPad("ab", -1), "ab");
}

TEST(UtilsTest, SplitsCommandLines) {
    struct Case {
        const char* line;
        std::vector<std::string> args;
    };
    const Case cases[] = {
        {"ls \"my dir\" -l", {"ls", "my dir", "-l"}},
        {"   ", {}},
        {"", {}},
        {"a  b", {"a", "b"}},
        {"a\tb c", {"a\tb", "c"}},
        {"echo \"open quote", {"echo", "open quote"}},
        {"x\"y z\"w", {"xy zw"}},
        {"\"\" a", {"a"}},
        {"cmd \"  padded  \" ", {"cmd", "padded"}},  // a finished argument is trimmed
        {"cmd \"  tail  ", {"cmd", "  tail  "}},     // the last one is not
    };
    for (const Case& c : cases)
        EXPECT_EQ(Utils::splitToArgsArray(c.line), c.args) << c.line;
}

TEST(UtilsTest, StripsLeadingZeros) {
    struct Case {
        Bytes in;
        Bytes out;
    };
    const Case cases[] = {
        {{0x00, 0x00, 0x85}, {0x00, 0x85}},
        {{0x00, 0x12}, {0x12}},
        {{0x12, 0x00}, {0x12, 0x00}},
        {{0x85}, {0x85}},
        {{0x00, 0x85}, {0x00, 0x85}},
        {{0x00, 0x00}, {0x00}},
        {{}, {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Utils::stripLeadingZeros(c.in), c.out) << Utils::bytesToHex(c.in);
}

TEST(UtilsTest, ThreadDumpIsEmpty) {
    const std::vector<std::string> names{"main", "worker"};
    EXPECT_EQ(Utils::generateThreadDump(names), "");
}

TEST(UtilsTest, TrimAndLowerCaseLeaveEverythingButTheirOwnCharacters) {
    EXPECT_EQ(Utils::trim(" \t\x01 OFF \r\n"), "OFF");
    EXPECT_EQ(Utils::trim("   "), "");
    // Only ASCII letters change; bytes of other characters stay as they are.
    EXPECT_EQ(Utils::toLowerAscii("Off-ON_\xC3\x89z"), "off-on_\xC3\x89z");
}

}  // namespace
}  // namespace common::util
