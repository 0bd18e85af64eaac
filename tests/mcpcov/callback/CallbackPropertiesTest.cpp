/*
 * Checks how CallbackProperties::parse turns raw bytes into ordered key and value pairs. A table
 * of small texts runs through one parameterized test, which compares entries() as joined
 * "key=value" strings. Two plain tests cover what that table cannot hold: input that must throw,
 * and the keys reported by keysWithLoneBackslash(). Keys and values pass through toUtf8 first, so
 * the expected strings are UTF-8 whatever the input bytes were.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mcpcov/callback/CallbackProperties.h"
#include "platform/Errors.h"

namespace {

using mcpcov::callback::CallbackProperties;
using mcpcov::callback::toUtf8;

struct GrammarCase {
    const char* name;
    std::string text;
    // Expected "key=value" pairs in order, keys and values shown in UTF-8.
    std::vector<std::string> pairs;
};

class GrammarTest : public ::testing::TestWithParam<GrammarCase> {};

TEST_P(GrammarTest, ReadsKeysAndValues) {
    const std::string& text = GetParam().text;
    // The parser takes bytes and reads each one as a Latin-1 character. A UTF-8 e-acute, bytes c3
    // a9, therefore arrives as two characters and is shown as c3 83 c2 a9.
    CallbackProperties p =
        CallbackProperties::parse(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    std::vector<std::string> pairs;
    for (const auto& [k, v] : p.entries())
        pairs.push_back(toUtf8(k) + "=" + toUtf8(v));
    EXPECT_EQ(pairs, GetParam().pairs);
}

INSTANTIATE_TEST_SUITE_P(
    Properties, GrammarTest,
    ::testing::Values(
        GrammarCase{"separators", "a=1\nb:2\nc 3\nd\t=\t4\ne  :  5\n", {"a=1", "b=2", "c=3", "d=4", "e=5"}},
        GrammarCase{"secondEqualsBelongsToValue", "a==b\nk = v = w\n", {"a==b", "k=v = w"}},
        GrammarCase{"trailingBlanksKept", "a=x  \n", {"a=x  "}}, GrammarCase{"keyAlone", "lonely\n", {"lonely="}},
        GrammarCase{"commentsAndBlankLines", "# c\n  ! d\n\n   \n\f a=1\n", {"a=1"}},
        GrammarCase{"lineEnds", "a=1\rb=2\r\nc=3", {"a=1", "b=2", "c=3"}},
        GrammarCase{"continuation", "a=one\\\n    two\\\r\n three\n", {"a=onetwothree"}},
        GrammarCase{"evenBackslashesDoNotContinue", "a=x\\\\\nb=y\n", {"a=x\\", "b=y"}},
        GrammarCase{"commentIsNeverContinued", "# c \\\na=1\n", {"a=1"}},
        GrammarCase{"hashOnAContinuedLineIsValue", "a=1\\\n#2\n", {"a=1#2"}},
        GrammarCase{"backslashAtEndOfFile", "a=x\\", {"a=x"}},
        GrammarCase{"escapes", "a=\\t\\n\\r\\f|\\=\\:\\#\\!\\ \\\\\n", {"a=\t\n\r\f|=:#! \\"}},
        GrammarCase{"escapedSeparatorsInKey", "a\\=b\\ c=d\n", {"a=b c=d"}},
        GrammarCase{"unicodeEscapes", "a=\\u00e9\\u20AC\\ud83d\\ude00\n", {"a=\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"}},
        GrammarCase{"latin1Bytes", "a=\xe9\n", {"a=\xc3\xa9"}},
        GrammarCase{"utf8ReadAsSeveralCharacters", "a=\xc3\xa9\n", {"a=\xc3\x83\xc2\xa9"}},
        GrammarCase{"lastValueWinsInFirstPlace", "a=1\nb=2\na=3\n", {"a=3", "b=2"}},
        GrammarCase{"singleBackslashIsLost", "p=C:\\tolvane\\state\n", {"p=C:\tolvanestate"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CallbackPropertiesTest, MalformedUnicodeEscapeFailsTheWholeRead) {
    // The escape needs four hex digits before the line or the input ends, in a key as much as in a
    // value.
    for (std::string text : {"a=\\u12\n", "a=\\uzzzz\n", "a=\\u", "a=\\u123", "a=\\u123\n", "\\u123=a\n", "\\u123"}) {
        EXPECT_THROW(
            CallbackProperties::parse(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())),
            platform::IllegalArgumentException)
            << text;
    }
}

TEST(CallbackPropertiesTest, FlagsValuesWithALoneBackslash) {
    // The backslash before "t" in state is flagged although it forms a valid tab escape. In ok,
    // the doubled backslash and the escaped separators are not flagged. The first value of also
    // has a lone backslash, but the later "fine" replaces it, so the key is not reported.
    std::string text = "state=C:\\tolvane\nok=a\\\\b\\=c\\ d\nalso=x\\y\nalso=fine\n";
    CallbackProperties p =
        CallbackProperties::parse(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    std::vector<std::string> flagged;
    for (const auto& k : p.keysWithLoneBackslash())
        flagged.push_back(toUtf8(k));
    EXPECT_EQ(flagged, std::vector<std::string>{"state"});
}

}  // namespace
