/*
 * Checks how Uri splits, refuses and compares texts, mostly through tables in which each row is
 * one test. Parsing is tried through both entry points, tryParse() and the throwing parse(), which
 * must agree on what is valid. The equality table then fixes which differences in spelling count.
 * Two plain tests cover the exception's message and the comparison that ignores letter case.
 */
#include <gtest/gtest.h>

#include "mcp/oauth/Uri.h"

namespace mcp::oauth::test {
namespace {

// One text and the parts expected from it. In a row with valid set to false only the text and that
// flag are read; the other values are fillers.
struct ParseCase {
    const char* text;
    bool valid;
    bool absolute;
    bool opaque;
    const char* host;  // nullptr for none
    int port;
    const char* path;
};

class UriParseTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(UriParseTest, SplitsOrRefuses) {
    const ParseCase& c = GetParam();
    std::optional<Uri> uri = Uri::tryParse(c.text);
    // Fatal on purpose: the lines below read the optional, which must not happen when it is empty.
    ASSERT_EQ(uri.has_value(), c.valid) << c.text;
    if (!uri) {
        EXPECT_THROW(Uri::parse(c.text), UriSyntaxException);
        return;
    }
    // The text comes back exactly as given, with no change of case or escapes.
    EXPECT_EQ(uri->text(), c.text);
    EXPECT_EQ(uri->isAbsolute(), c.absolute) << c.text;
    EXPECT_EQ(uri->isOpaque(), c.opaque) << c.text;
    EXPECT_EQ(uri->host().has_value(), c.host != nullptr) << c.text;
    if (c.host) {
        EXPECT_EQ(*uri->host(), c.host);
    }
    EXPECT_EQ(uri->port(), c.port) << c.text;
    EXPECT_EQ(uri->path(), c.path) << c.text;
}

// A scheme followed by anything but a slash makes an opaque URI with an empty path:
// "com.example.app:callback" is opaque, "com.example.app:/callback" has the path "/callback". The
// host keeps its letter case and its IPv6 brackets but not the user info, and path escapes stay
// undecoded. The refused rows include a port above 65535, an escape cut short ("%4"), a scheme
// that starts with a digit, a second "#" and bytes outside ASCII.
INSTANTIATE_TEST_SUITE_P(
    Rfc3986, UriParseTest,
    ::testing::Values(ParseCase{"https://Example.com:8443/a/b?x=1#f", true, true, false, "Example.com", 8443, "/a/b"},
                      ParseCase{"http://user:pw@host/p", true, true, false, "host", -1, "/p"},
                      ParseCase{"http://[::1]:7693/mcp", true, true, false, "[::1]", 7693, "/mcp"},
                      ParseCase{"http://host:/p", true, true, false, "host", -1, "/p"},
                      ParseCase{"https:///nohost", true, true, false, nullptr, -1, "/nohost"},
                      ParseCase{"https:", true, true, true, nullptr, -1, ""},
                      ParseCase{"com.example.app:/callback", true, true, false, nullptr, -1, "/callback"},
                      ParseCase{"com.example.app:callback", true, true, true, nullptr, -1, ""},
                      ParseCase{"mailto:a@b.example", true, true, true, nullptr, -1, ""},
                      ParseCase{"/relative/path?q", true, false, false, nullptr, -1, "/relative/path"},
                      ParseCase{"p%20q", true, false, false, nullptr, -1, "p%20q"},
                      ParseCase{"http://host/a b", false, false, false, nullptr, -1, ""},
                      ParseCase{"http://host/%zz", false, false, false, nullptr, -1, ""},
                      ParseCase{"http://host/%4", false, false, false, nullptr, -1, ""},
                      ParseCase{"http://ho^st/", false, false, false, nullptr, -1, ""},
                      ParseCase{"http://host:8x/", false, false, false, nullptr, -1, ""},
                      ParseCase{"http://host:99999/", false, false, false, nullptr, -1, ""},
                      ParseCase{"http://[::1/", false, false, false, nullptr, -1, ""},
                      ParseCase{"1http://host/", false, false, false, nullptr, -1, ""},
                      ParseCase{":nothing", false, false, false, nullptr, -1, ""},
                      ParseCase{"http://host/#a#b", false, false, false, nullptr, -1, ""},
                      ParseCase{"http://h\xc3\xa9/", false, false, false, nullptr, -1, ""}));

TEST(UriTest, MessageNamesTheComponentAndIndex) {
    try {
        Uri::parse("http://host/a b");
        FAIL();
    } catch (const UriSyntaxException& e) {
        EXPECT_STREQ(e.what(), "Illegal character in path at index 13: http://host/a b");
    }
}

struct EqualityCase {
    const char* a;
    const char* b;
    bool equal;
};

class UriEqualityTest : public ::testing::TestWithParam<EqualityCase> {};

// Compares each pair in both directions, so an operator that treats its two sides differently is
// caught.
TEST_P(UriEqualityTest, ComparesAsRfc3986Says) {
    const EqualityCase& c = GetParam();
    Uri a = Uri::parse(c.a);
    Uri b = Uri::parse(c.b);
    EXPECT_EQ(a == b, c.equal) << c.a << " vs " << c.b;
    EXPECT_EQ(b == a, c.equal) << c.b << " vs " << c.a;
}

// Letter case is ignored in the scheme, the host and the hex digits of an escape, and nowhere
// else: "/A" differs from "/a", and user info "U" from "u". Nothing is filled in or dropped
// either, so an explicit port 80 differs from no port, and an empty query or fragment from none.
INSTANTIATE_TEST_SUITE_P(
    Rfc3986, UriEqualityTest,
    ::testing::Values(
        EqualityCase{"HTTP://EXAMPLE.com/p", "http://example.COM/p", true},
        EqualityCase{"http://h/a%2fb", "http://h/a%2Fb", true}, EqualityCase{"http://h/A", "http://h/a", false},
        EqualityCase{"http://h/p", "http://h/p/", false}, EqualityCase{"http://h:80/p", "http://h/p", false},
        EqualityCase{"http://h/p?", "http://h/p", false}, EqualityCase{"http://h/p#", "http://h/p", false},
        EqualityCase{"http://u@h/p", "http://h/p", false}, EqualityCase{"http://U@h/p", "http://u@h/p", false},
        EqualityCase{"app:/cb", "app:cb", false}, EqualityCase{"APP:cb", "app:cb", true},
        EqualityCase{"app:%7e", "app:%7E", true}, EqualityCase{"/rel", "http://h/rel", false}));

// The second pair shows that a prefix is not enough: "http" lacks the last letter of "https".
TEST(UriTest, CaseInsensitiveEqualityOfAsciiText) {
    EXPECT_TRUE(equalsIgnoreCase("HtTpS", "https"));
    EXPECT_FALSE(equalsIgnoreCase("http", "https"));
}

}  // namespace
}  // namespace mcp::oauth::test
