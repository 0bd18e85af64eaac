/*
 * Checks what ServerUrlNormalizer::normalize returns or throws for a table of server URLs. A row
 * built by ok holds a canonical URL, one built by bad holds the message of the expected exception,
 * and a single parameterized body reads the row's flag to choose between the two. The rows are
 * independent, but several inputs break more than one rule, so the table also fixes the order in
 * which the rules are applied.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "fernwick/lib/ServerUrlNormalizer.h"
#include "platform/Errors.h"

namespace fernwick::lib {
namespace {

// The body compares messages in full, so a change of wording in the normalizer has to be repeated
// here.
constexpr const char* BLANK = "Server URL cannot be blank";
constexpr const char* SCHEME = "Server URL scheme must be http or https";
constexpr const char* HOST = "Server URL must include a host";
constexpr const char* PATH = "Server URL must not include a path";
constexpr const char* EXTRA = "Server URL must not include user-info, query, or fragment";
// Stands for "Invalid server URL: " followed by the input exactly as given.
constexpr const char* INVALID = "<invalid>";

struct UrlCase {
    const char* name;
    // Optional, so that a missing URL and an empty one can be separate rows; both must end in the
    // BLANK message.
    std::optional<std::string> raw;
    std::string expected;  // the canonical URL, or the failure's message
    // Decides how expected is read: false means a returned URL, true means the text of an
    // exception.
    bool fails;
};

// GoogleTest finds this operator when it prints a parameter, so a failing row shows its name
// instead of a dump of the object's bytes.
std::ostream& operator<<(std::ostream& out, const UrlCase& c) {
    return out << c.name;
}

UrlCase ok(const char* name, std::string raw, std::string expected) {
    return {name, std::move(raw), expected, false};
}
// Takes an optional where ok takes a plain string, because std::nullopt is an input only for
// refusals.
UrlCase bad(const char* name, std::optional<std::string> raw, std::string message) {
    return {name, std::move(raw), message, true};
}

class ServerUrlNormalizerTest : public ::testing::TestWithParam<UrlCase> {};

TEST_P(ServerUrlNormalizerTest, NormalizesOrRefuses) {
    const UrlCase& c = GetParam();
    // An exception thrown for an accepting row is not caught here; GoogleTest reports it as a
    // failure of that row.
    if (!c.fails) {
        EXPECT_EQ(ServerUrlNormalizer::normalize(c.raw), c.expected);
        return;
    }
    const std::string expected = c.expected == INVALID ? "Invalid server URL: " + *c.raw : c.expected;
    try {
        const std::string result = ServerUrlNormalizer::normalize(c.raw);
        // Reached only when normalize returns, which for a refusing row is the failure itself.
        ADD_FAILURE() << "accepted as " << result;
    } catch (const platform::IllegalArgumentException& e) {
        EXPECT_EQ(std::string(e.what()), expected);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ServerUrlNormalizerTest,
    ::testing::Values(
        ok("hostAndPortGetHttps", "localhost:8443", "https://localhost:8443"),
        ok("ipv4GetsHttps", "10.0.0.5", "https://10.0.0.5"),
        ok("trimmedAndRootPathDropped", "  http://localhost:8080/  ", "http://localhost:8080"),
        ok("controlCharactersTrimmed", "\t\n https://localhost\r\x01", "https://localhost"),
        ok("schemeLowerCasedHostKeepsCase", "HTTPS://LocalHost", "https://LocalHost"),
        ok("explicitDefaultPortKept", "https://localhost:443", "https://localhost:443"),
        ok("portWrittenAsNumber", "https://localhost:0080", "https://localhost:80"),
        ok("emptyPortDropped", "https://localhost:", "https://localhost"),
        ok("ipv6Literal", "https://[::1]:8443", "https://[::1]:8443"),
        ok("ipv6WithIpv4Tail", "https://[::ffff:10.0.0.1]", "https://[::ffff:10.0.0.1]"),
        ok("ipv6Full", "http://[2001:db8:0:0:0:0:0:1]", "http://[2001:db8:0:0:0:0:0:1]"),
        ok("dottedHostName", "fernwick.example.test", "https://fernwick.example.test"),
        ok("trailingDotHostName", "https://example.test.", "https://example.test."),
        ok("hyphenAndDigitLabels", "http://a-b.c1", "http://a-b.c1"),

        bad("absent", std::nullopt, BLANK), bad("empty", "", BLANK), bad("threeSpaces", "   ", BLANK),
        bad("unicodeSpaces", "\u2003\t\u3000", BLANK),

        bad("emptyAuthority", "https://", INVALID), bad("spaceInHost", "https://local host", INVALID),
        bad("badEscape", "https://localhost/%zz", INVALID), bad("unclosedIpv6", "https://[::1", INVALID),
        bad("malformedIpv6", "https://[::1::2]", INVALID), bad("shortIpv6", "https://[1:2:3]", INVALID),
        bad("bracketInPath", "https://localhost/[x]", INVALID), bad("noBreakSpace", "https://local\u00a0host", INVALID),
        bad("invalidUtf8", "https://local\xffhost", INVALID), bad("hashInFragment", "https://localhost##", INVALID),
        bad("rawInputInMessage", "  https://a b  ", INVALID),

        bad("ftp", "ftp://localhost", SCHEME), bad("schemeBeforeHostCheck", "file:///etc/passwd", SCHEME),

        bad("underscore", "https://my_host", HOST), bad("dot", "https://.", HOST), bad("dotDot", "https://..", HOST),
        bad("dotDotWithPort", "https://..:8443", HOST), bad("emptyAuthorityBeforePath", "https:///", HOST),
        bad("emptyAuthorityBeforeQuery", "https://?", HOST), bad("hyphenEndsLabel", "https://host-.test", HOST),
        bad("digitTopLabel", "https://host.123", HOST), bad("badIpv4", "https://999.1.1.1", HOST),
        bad("portNotNumber", "localhost:http", HOST), bad("hugePort", "https://localhost:99999999999", HOST),
        bad("hostCheckedBeforePath", "https://my_host/api", HOST),
        bad("userInfoWithoutServer", "https://user@my_host", HOST),

        bad("pathAfterPrefix", "localhost/api", PATH), bad("doubleSlash", "https://localhost//", PATH),
        bad("encodedSpacePath", "https://localhost/%20", PATH),
        bad("pathCheckedBeforeQuery", "https://localhost/api?x=1", PATH),

        bad("userInfo", "https://user@localhost", EXTRA), bad("emptyUserInfo", "https://@localhost", EXTRA),
        bad("emptyQuery", "https://localhost?", EXTRA), bad("query", "https://localhost/?a=b", EXTRA),
        bad("emptyFragment", "https://localhost#", EXTRA), bad("fragment", "https://localhost:8443#top", EXTRA)),
    [](const ::testing::TestParamInfo<UrlCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace fernwick::lib
