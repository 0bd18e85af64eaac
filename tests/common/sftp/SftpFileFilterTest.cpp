#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "common/sftp/GlobSftpFileFilter.h"
#include "common/sftp/PatternSyntaxException.h"
#include "common/sftp/RegexSftpFileFilter.h"
#include "platform/Errors.h"

namespace common::sftp {
namespace {

struct MatchCase {
    const char* pattern;
    std::string name;
    bool matches;
};

void PrintTo(const MatchCase& c, std::ostream* os) {
    *os << "[" << c.pattern << "] vs [" << c.name << "]";
}

// Long enough that any backtracking matcher would never finish, short enough for a sanitizer build.
const std::string kManyA(20000, 'a');

class GlobMatchTest : public ::testing::TestWithParam<MatchCase> {};

TEST_P(GlobMatchTest, MatchesWholeNameIgnoringCase) {
    const auto& c = GetParam();
    EXPECT_EQ(GlobSftpFileFilter(c.pattern).matches(c.name), c.matches);
}

INSTANTIATE_TEST_SUITE_P(
    Names, GlobMatchTest,
    ::testing::Values(
        // Whole-name matching, case-insensitive.
        MatchCase{"*.txt", "a.txt", true}, MatchCase{"*.txt", "A.TXT", true}, MatchCase{"*.txt", "a.txt.bak", false},
        MatchCase{"*.txt", ".txt", true}, MatchCase{"a.txt", "xa.txt", false}, MatchCase{"", "", true},
        MatchCase{"", "a", false}, MatchCase{"abc", "ab", false},
        // Groups and single characters.
        MatchCase{"{a,b}?.log", "a1.log", true}, MatchCase{"{a,b}?.log", "b2.log", true},
        MatchCase{"{a,b}?.log", "abc.log", false}, MatchCase{"{a,b}?.log", "c1.log", false},
        MatchCase{"{a,b}?.log", "A1.LOG", true}, MatchCase{"{a*,b}c", "aXYZc", true}, MatchCase{"{a*,b}c", "bc", true},
        MatchCase{"{a*,b}c", "bXc", false}, MatchCase{"{,x}y", "y", true}, MatchCase{"{,x}y", "xy", true},
        MatchCase{"{}", "", true}, MatchCase{"a,b}", "a,b}", true}, MatchCase{"?", "", false},
        MatchCase{"?", "ab", false}, MatchCase{"?", "\xc3\xa9", true},
        // Separators: only "**" and a literal "/" cross them.
        MatchCase{"*.txt", "dir/a.txt", false}, MatchCase{"**.txt", "dir/a.txt", true}, MatchCase{"?", "/", false},
        MatchCase{"[!a]", "/", false}, MatchCase{"a/b", "a/b", true}, MatchCase{"a?b", "a/b", false},
        // Sets, in either case and negated.
        MatchCase{"[a-c]x", "bx", true}, MatchCase{"[a-c]x", "Bx", true}, MatchCase{"[A-C]x", "bx", true},
        MatchCase{"[a-c]x", "dx", false}, MatchCase{"[!a-c]x", "dx", true}, MatchCase{"[!a-c]x", "Ax", false},
        MatchCase{"[]]", "]", true}, MatchCase{"[!]]", "a", true}, MatchCase{"[!]]", "]", false},
        MatchCase{"[a-]", "-", true}, MatchCase{"[-a]", "-", true}, MatchCase{"[\\]]", "]", true},
        // Escapes make specials literal.
        MatchCase{"\\*", "*", true}, MatchCase{"\\*", "a", false}, MatchCase{"\\{a\\}", "{a}", true},
        MatchCase{"\\[a]", "[a]", true},
        // Unicode case folding, beyond ASCII.
        MatchCase{"\xc3\xa4rger.*", "\xc3\x84RGER.txt", true},  // ä / Ä
        MatchCase{"\xcf\x83\xce\xbf\xcf\x86\xce\xb9\xce\xb1", "\xce\xa3\xce\x9f\xce\xa6\xce\x99\xce\x91",
                  true},                                                      // Greek
        MatchCase{"\xcf\x82", "\xce\xa3", true},                              // final sigma / Sigma
        MatchCase{"k", "\xe2\x84\xaa", true},                                 // Kelvin sign
        MatchCase{"[\xd0\xb0-\xd1\x8f]*", "\xd0\x9f\xd1\x80\xd0\xb8", true},  // Cyrillic set, upper name
        MatchCase{"stra\xc3\x9f"
                  "e",
                  "STRASSE", false},  // no multi-letter folding
        // Bytes that are not UTF-8 match themselves and wildcards, nothing else.
        MatchCase{"*.txt", "\xff.txt", true}, MatchCase{"?.txt", "\xff.txt", true},
        MatchCase{"a.txt", "\xff.txt", false}, MatchCase{"\xff", "\xff", true}, MatchCase{"\xc3", "\xc3\xa9", false},
        // Many wildcards over a long name stay correct (and, below, fast).
        MatchCase{"a*a*a*a*a*a*a*a*b", kManyA + "b", true}, MatchCase{"*a*a*a*a*a*a*a*a*", kManyA, true}));

struct SyntaxCase {
    const char* pattern;
    const char* message;
};

class GlobSyntaxTest : public ::testing::TestWithParam<SyntaxCase> {};

TEST_P(GlobSyntaxTest, FailsConstruction) {
    try {
        GlobSftpFileFilter filter(GetParam().pattern);
        FAIL() << "accepted";
    } catch (const PatternSyntaxException& e) {
        EXPECT_STREQ(e.what(), GetParam().message);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Patterns, GlobSyntaxTest,
    ::testing::Values(SyntaxCase{"[abc", "Invalid glob pattern [[abc] at offset 0: missing ']'"},
                      SyntaxCase{"x[!]", "Invalid glob pattern [x[!]] at offset 1: missing ']'"},
                      SyntaxCase{"{a,b", "Invalid glob pattern [{a,b] at offset 0: missing '}'"},
                      SyntaxCase{"{a,{b}}", "Invalid glob pattern [{a,{b}}] at offset 3: groups cannot be nested"},
                      SyntaxCase{"abc\\", "Invalid glob pattern [abc\\] at offset 3: '\\' at the end"},
                      SyntaxCase{"[a\\", "Invalid glob pattern [[a\\] at offset 2: '\\' at the end"},
                      SyntaxCase{"x[z-a]", "Invalid glob pattern [x[z-a]] at offset 2: invalid range"}));

TEST(GlobSftpFileFilterTest, PathologicalPatternsRunInLinearTime) {
    const auto start = std::chrono::steady_clock::now();
    // Each of these makes a backtracking matcher try every way to split the name among the stars.
    EXPECT_FALSE(GlobSftpFileFilter("a*a*a*a*a*a*a*a*a*a*b").matches(kManyA));
    EXPECT_FALSE(GlobSftpFileFilter("**a**a**a**a**a**a**b").matches(kManyA));
    EXPECT_FALSE(GlobSftpFileFilter("{a*,*a}{a*,*a}{a*,*a}{a*,*a}b").matches(kManyA));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

class RegexMatchTest : public ::testing::TestWithParam<MatchCase> {};

TEST_P(RegexMatchTest, MatchesWholeNameWithCase) {
    const auto& c = GetParam();
    EXPECT_EQ(RegexSftpFileFilter(c.pattern).matches(c.name), c.matches);
}

INSTANTIATE_TEST_SUITE_P(
    Names, RegexMatchTest,
    ::testing::Values(MatchCase{"a.*", "abc", true}, MatchCase{"a.*", "xabc", false}, MatchCase{"[a-z]+", "ABC", false},
                      MatchCase{"[a-z]+", "abc", true},
                      MatchCase{"b", "abc", false},   // a part of the name is not enough
                      MatchCase{"a|ab", "ab", true},  // the whole-name alternative is found
                      MatchCase{"abc|x", "abcx", false}, MatchCase{"", "", true}, MatchCase{"", "a", false},
                      MatchCase{"\\d{3}\\.log", "123.log", true}, MatchCase{"(?i)abc", "ABC", true},
                      MatchCase{"\xc3\xa9.", "\xc3\xa9z", true},  // "." is one code point, not one byte
                      MatchCase{".*", "\xff", false}));           // not UTF-8: no match, no failure

TEST(RegexSftpFileFilterTest, InvalidExpressionFailsConstructionWithCause) {
    for (const char* expression : {"(", "[a", "a{2,1}", "*", "\xff"}) {
        try {
            RegexSftpFileFilter filter(expression);
            ADD_FAILURE() << "accepted " << expression;
        } catch (const PatternSyntaxException& e) {
            EXPECT_NE(std::string(e.what()).find("Invalid regular expression ["), std::string::npos) << e.what();
            EXPECT_NE(e.getCause(), nullptr);
        }
    }
}

TEST(RegexSftpFileFilterTest, CatastrophicBacktrackingFailsCleanly) {
    const RegexSftpFileFilter filter("(a|aa)+(b|c)");
    const std::string name = std::string(40, 'a') + "d";
    const auto start = std::chrono::steady_clock::now();
    try {
        filter.matches(name);
        FAIL() << "the match limit was not reached";
    } catch (const PatternSyntaxException& e) {
        EXPECT_NE(std::string(e.what()).find("against a name of 41 bytes"), std::string::npos) << e.what();
        // The name itself stays out of the message.
        EXPECT_EQ(std::string(e.what()).find(name), std::string::npos);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    // The same filter still answers ordinary names.
    EXPECT_TRUE(filter.matches("aab"));
}

TEST(SftpFileFilterTest, PatternSyntaxErrorIsAnIllegalArgument) {
    EXPECT_THROW(GlobSftpFileFilter("["), platform::IllegalArgumentException);
    EXPECT_THROW(RegexSftpFileFilter("("), platform::IllegalArgumentException);
}

}  // namespace
}  // namespace common::sftp
