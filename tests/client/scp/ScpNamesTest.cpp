// The parts of the SCP client that decide what may reach the remote shell and what a download
// may write: remote-path quoting, record-name checks, base names and the upload glob.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "client/scp/GlobRegExpMatching.h"
#include "client/scp/ScpClient.h"
#include "common/ssh/SshException.h"
#include "platform/Errors.h"

namespace client::scp {
namespace {

using common::ssh::SshException;

// The path goes in and quoted is the exact text that must come out, so another spelling the shell
// reads the same way still fails. The name only becomes the suffix of the test's name, where
// googletest wants letters and digits, unique in the suite.
struct QuoteCase {
    const char* name;
    std::string path;
    std::string quoted;
};
class QuoteRemotePathTest : public ::testing::TestWithParam<QuoteCase> {};

TEST_P(QuoteRemotePathTest, IsOneShellWord) {
    EXPECT_EQ(ScpClientIO::quoteRemotePath(GetParam().path), GetParam().quoted);
}

// Inside single quotes the shell expands nothing, so only a quote in the path needs work: it's
// closes the word, adds an escaped quote and reopens, giving 'it'\''s'. A leading ~/ stays outside
// the quotes so that the shell still expands it, while the star after it is literal; ~other gets
// no such exception. A leading dash gains ./ so that no command takes the path for an option,
// which /tmp/-x does not need.
INSTANTIATE_TEST_SUITE_P(
    Paths, QuoteRemotePathTest,
    ::testing::Values(QuoteCase{"plain", "dir/file.txt", "'dir/file.txt'"},
                      QuoteCase{"separators", "a b; touch x | y && $(z) `w`", "'a b; touch x | y && $(z) `w`'"},
                      QuoteCase{"quote", "it's", "'it'\\''s'"}, QuoteCase{"home", "~/notes *", "~/'notes *'"},
                      QuoteCase{"tildeElsewhere", "~other/x", "'~other/x'"},
                      QuoteCase{"option", "-oProxyCommand=x", "'./-oProxyCommand=x'"},
                      QuoteCase{"absolute", "/tmp/-x", "'/tmp/-x'"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(QuoteRemotePathTest, RefusesControlCharacters) {
    // The explicit length 3 keeps the NUL and the b after it, since a string built from the bare
    // literal would end at the NUL. 0x7f lies above the printable ASCII range, so a check for
    // bytes below a space alone would let it through.
    for (const std::string& path :
         std::vector<std::string>{"a\nrm -rf x", "a\rb", std::string("a\0b", 3), "tab\there", "del\x7f"}) {
        try {
            ScpClientIO::quoteRemotePath(path);
            ADD_FAILURE() << "accepted a path with a control character";
        } catch (const SshException& e) {
            EXPECT_STREQ(e.what(), "The remote path contains control characters");
            EXPECT_EQ(e.getReason(), SshException::CHANNEL_FAILURE);
        }
    }
}

// A trailing slash is dropped before the last element is taken, so /a/dir/ gives dir and not an
// empty name, while / alone stays as it is.
TEST(BaseNameTest, IsWhatTheRemoteSourceNames) {
    EXPECT_EQ(ScpClient::baseNameOf("file"), "file");
    EXPECT_EQ(ScpClient::baseNameOf("/a/b/file name"), "file name");
    EXPECT_EQ(ScpClient::baseNameOf("/a/dir/"), "dir");
    EXPECT_EQ(ScpClient::baseNameOf("~/x"), "x");
    EXPECT_EQ(ScpClient::baseNameOf("."), ".");
    EXPECT_EQ(ScpClient::baseNameOf("/"), "/");
}

// With expected unset, any single plain element will do; with it set, the record must also equal
// it.
struct NameCase {
    const char* name;
    std::string record;
    std::optional<std::string> expected;
    bool accepted;
};
class RecordNameTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(RecordNameTest, AcceptsOnlyOneNewElement) {
    const auto& c = GetParam();
    if (c.accepted) {
        EXPECT_NO_THROW(ScpClient::checkRecordName(c.record, c.expected));
        return;
    }
    try {
        ScpClient::checkRecordName(c.record, c.expected);
        ADD_FAILURE() << "accepted " << c.record;
    } catch (const SshException& e) {
        EXPECT_EQ(e.getReason(), SshException::CHANNEL_FAILURE);
        // The message is searched for the printable form because a raw record may hold a NUL, at
        // which what() would appear to end.
        EXPECT_NE(std::string(e.what()).find(ScpClientIO::printable(c.record)), std::string::npos) << e.what();
    }
}

// A lone dot is refused when nothing was requested but accepted when the dot itself was. Names
// compare byte for byte, so Report.pdf does not stand in for report.pdf.
INSTANTIATE_TEST_SUITE_P(
    Names, RecordNameTest,
    ::testing::Values(NameCase{"plain", "file.txt", std::nullopt, true},
                      NameCase{"spaces", "a file  with spaces", std::nullopt, true},
                      NameCase{"requested", "report.pdf", "report.pdf", true}, NameCase{"dotForDot", ".", ".", true},
                      NameCase{"dotfile", ".bashrc", std::nullopt, true}, NameCase{"empty", "", std::nullopt, false},
                      NameCase{"parent", "..", std::nullopt, false}, NameCase{"self", ".", std::nullopt, false},
                      NameCase{"slash", "a/b", std::nullopt, false}, NameCase{"upward", "../x", std::nullopt, false},
                      NameCase{"absolute", "/etc/passwd", std::nullopt, false},
                      NameCase{"nul", std::string("a\0b", 3), std::nullopt, false},
                      NameCase{"otherThanRequested", "authorized_keys", "report.pdf", false},
                      NameCase{"caseDiffers", "Report.pdf", "report.pdf", false}),
    [](const auto& info) { return std::string(info.param.name); });

struct GlobCase {
    const char* pattern;
    const char* name;
    bool matches;
};
class GlobTest : public ::testing::TestWithParam<GlobCase> {};

TEST_P(GlobTest, MatchesTheWholeName) {
    EXPECT_EQ(GlobRegExpMatching::matches(GetParam().pattern, GetParam().name), GetParam().matches)
        << GetParam().pattern << " / " << GetParam().name;
}

// The pattern of many stars ends in a b that its name lacks, so it must fail, and a matcher that
// retried every split of the a's would take very long to find that out. An escaped star matches
// only a star, and ranges heed case: [A-C] does not take b.
INSTANTIATE_TEST_SUITE_P(
    Patterns, GlobTest,
    ::testing::Values(GlobCase{"*.txt", "a.txt", true}, GlobCase{"*.txt", "a.txt.bak", false}, GlobCase{"*", "", true},
                      GlobCase{"**", "any name", true}, GlobCase{"?.c", "a.c", true}, GlobCase{"?.c", "ab.c", false},
                      GlobCase{"[a-c]x", "bx", true}, GlobCase{"[a-c]x", "dx", false}, GlobCase{"[!a-c]x", "dx", true},
                      GlobCase{"[!a-c]x", "ax", false}, GlobCase{"{foo,ba?}.h", "bar.h", true},
                      GlobCase{"{foo,bar}.h", "baz.h", false}, GlobCase{"\\*", "*", true}, GlobCase{"\\*", "x", false},
                      GlobCase{"exact", "exact", true}, GlobCase{"exact", "Exact", false},
                      GlobCase{"[A-C]x", "bx", false},
                      GlobCase{"*a*a*a*a*a*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
                      GlobCase{"exact", "exactly", false}, GlobCase{"", "x", false}));

// An unclosed bracket or brace, a nested brace and a trailing backslash throw, because a plain
// false would look like a pattern that no file matches. This suite shares only its name with the
// fixture above, whose instantiated tests run as Patterns/GlobTest.
TEST(GlobTest, MalformedPatternsAreRefused) {
    for (const char* pattern : {"[abc", "{a,b", "{a,{b}}", "x\\"})
        EXPECT_THROW(GlobRegExpMatching::matches(pattern, "x"), platform::IllegalArgumentException) << pattern;
}

}  // namespace
}  // namespace client::scp
