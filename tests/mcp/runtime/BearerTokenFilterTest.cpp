/*
 * Calls BearerTokenFilter directly with hand-built requests and checks both its verdict and the
 * response it fills in. A true result lets the request go on; a false one means the filter has
 * answered it, with 204 for a preflight or 401 for a missing or unaccepted token. The main table
 * crosses the token sources with forms of the Authorization header and also records whether the
 * validator was asked. Two further tests cover what a failing validator logs and when a refusal
 * closes the connection.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "mcp/http/HttpMessage.h"
#include "mcp/runtime/BearerTokenFilter.h"
#include "support/CapturedLog.h"

namespace mcp::runtime {
namespace {

// Each source accepts a value of its own, so a row that passes shows which source let it in.
constexpr const char* STATIC_TOKEN = "s3cret-Token";
constexpr const char* ACCESS_TOKEN = "issued-access-token";
constexpr const char* VALIDATED_TOKEN = "proxy-credential";
// The validator throws on this one, and the filter must treat that as a refusal rather than let
// the exception out.
constexpr const char* FAILING_TOKEN = "makes-the-validator-fail";
constexpr const char* METADATA_URL = "http://127.0.0.1:7693/.well-known/oauth-protected-resource/mcp";

// What the filter is built with: the runtime's two real shapes (a static token, which always brings
// the OAuth server, and an embedding program's validator alone) and all three sources at once.
enum class Sources { TOKEN_AND_OAUTH, VALIDATOR_ONLY, ALL_THREE };

struct FilterCase {
    // Becomes part of the test's name, so gtest needs it to be unique and made of letters, digits
    // and underscores.
    const char* name;
    Sources sources;
    const char* method;
    std::vector<std::string> authorization;  // header values in order; empty for none
    bool passes;
    // Whether the validator was called at all; the number of calls is not checked.
    bool validatorAsked;
};

// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of FilterCase.
// Without it a failure would print the raw bytes of the struct.
void PrintTo(const FilterCase& c, std::ostream* os) {
    *os << c.name;
}

class BearerTokenFilterTest : public ::testing::TestWithParam<FilterCase> {
protected:
    // Builds a filter with the chosen sources and leaves the others empty. The validator captures
    // this fixture to count its calls, so the filter must not outlive the test object.
    std::unique_ptr<BearerTokenFilter> filterFor(Sources sources) {
        std::optional<std::string> token;
        std::optional<BearerTokenFilter::OAuthServer> oauth;
        BearerTokenFilter::TokenValidator validator;
        if (sources != Sources::VALIDATOR_ONLY) {
            token = STATIC_TOKEN;
            // The token check gets an optional and refuses an empty one before comparing. The
            // second function supplies the URL that a 401 is expected to point to.
            oauth = BearerTokenFilter::OAuthServer{
                [](const std::optional<std::string>& t) { return t && *t == ACCESS_TOKEN; },
                [](const mcp::http::HttpRequest&) { return std::string(METADATA_URL); }};
        }
        if (sources != Sources::TOKEN_AND_OAUTH) {
            validator = [this](const std::string& t) {
                ++validatorCalls_;
                if (t == FAILING_TOKEN) throw std::runtime_error("validator broke on " + t);
                return t == VALIDATED_TOKEN;
            };
        }
        return std::make_unique<BearerTokenFilter>(token, oauth, validator);
    }

    // gtest creates a new fixture for each case, so the count starts at zero every time.
    std::atomic<int> validatorCalls_{0};
};

// A row ends in one of three ways: admitted, answered as a preflight, or refused with 401. The
// first two return early, so the lines at the end apply to 401 alone.
TEST_P(BearerTokenFilterTest, AdmitsOrAnswers) {
    const FilterCase& c = GetParam();
    auto filter = filterFor(c.sources);
    mcp::http::HttpRequest request;
    request.method = c.method;
    request.path = "/mcp";
    for (const std::string& value : c.authorization)
        request.headers.emplace("Authorization", value);
    mcp::http::HttpResponse response;

    EXPECT_EQ(filter->doFilter(request, response), c.passes);
    EXPECT_EQ(validatorCalls_.load() > 0, c.validatorAsked);
    if (c.passes) {
        // An admitted request goes on untouched: nothing is answered, no header added.
        EXPECT_EQ(response.status, 200);
        EXPECT_TRUE(response.headers.empty());
        return;
    }
    // Expected on both kinds of answer, since a browser withholds a cross-origin response that
    // lacks it.
    EXPECT_EQ(response.header("Access-Control-Allow-Origin"), "*");
    // The refused rows that are not POST are all OPTIONS in some letter case, so this test singles
    // out the preflights. A refused GET row would land here wrongly and need a condition of its
    // own.
    if (std::string(c.method) != "POST") {
        EXPECT_EQ(response.status, 204);
        EXPECT_EQ(response.header("Access-Control-Allow-Methods"), "GET, POST, DELETE, OPTIONS");
        EXPECT_EQ(response.header("Access-Control-Allow-Headers"),
                  "Authorization, Content-Type, MCP-Protocol-Version, MCP-Session-Id, Last-Event-ID");
        // Browsers send a preflight without credentials, so it is answered without asking for a
        // token.
        EXPECT_FALSE(response.hasHeader("WWW-Authenticate"));
        EXPECT_TRUE(response.body.empty());
        return;
    }
    EXPECT_EQ(response.status, 401);
    // Only a filter with the OAuth server has a metadata URL to give; with a validator alone the
    // challenge is the bare scheme.
    EXPECT_EQ(response.header("WWW-Authenticate"),
              c.sources == Sources::VALIDATOR_ONLY ? std::string("Bearer")
                                                   : std::string("Bearer resource_metadata=\"") + METADATA_URL + "\"");
    // Scripts from another origin can read these two headers only if they are listed here.
    EXPECT_EQ(response.header("Access-Control-Expose-Headers"), "WWW-Authenticate, MCP-Session-Id");
    EXPECT_EQ(response.header("Content-Type"), "text/plain;charset=UTF-8");
    EXPECT_EQ(response.body, "Unauthorized");
}

using V = std::vector<std::string>;
// Ends in exactly one space, so a row that adds another, or writes its own prefix, tests the
// separator.
const std::string B = "Bearer ";

// The scheme matches in any letter case, but the token must match exactly: "BEARER s3cret-Token"
// passes, while "Bearer S3CRET-TOKEN" and a token with a space before or after it do not. If the
// header occurs twice, the first decides, even when the second is right. The validator comes last:
// it is not asked when the static token already matches, nor when the token is missing or empty.
INSTANTIATE_TEST_SUITE_P(
    Requests, BearerTokenFilterTest,
    ::testing::Values(
        FilterCase{"preflight", Sources::TOKEN_AND_OAUTH, "OPTIONS", {}, false, false},
        FilterCase{"preflightInAnyCaseWithAToken", Sources::ALL_THREE, "options", V{B + VALIDATED_TOKEN}, false, false},
        FilterCase{"noHeader", Sources::TOKEN_AND_OAUTH, "POST", {}, false, false},
        FilterCase{"staticToken", Sources::TOKEN_AND_OAUTH, "POST", V{B + STATIC_TOKEN}, true, false},
        FilterCase{"staticTokenOnGetStream", Sources::TOKEN_AND_OAUTH, "GET", V{B + STATIC_TOKEN}, true, false},
        FilterCase{"prefixInLowerCase", Sources::TOKEN_AND_OAUTH, "POST", V{std::string("bearer ") + STATIC_TOKEN},
                   true, false},
        FilterCase{"prefixInUpperCase", Sources::TOKEN_AND_OAUTH, "POST", V{std::string("BEARER ") + STATIC_TOKEN},
                   true, false},
        FilterCase{"twoSpacesAfterBearer", Sources::TOKEN_AND_OAUTH, "POST", V{B + " " + STATIC_TOKEN}, false, false},
        FilterCase{"tabInsteadOfSpace", Sources::TOKEN_AND_OAUTH, "POST", V{std::string("Bearer\t") + STATIC_TOKEN},
                   false, false},
        FilterCase{"trailingSpace", Sources::TOKEN_AND_OAUTH, "POST", V{B + STATIC_TOKEN + " "}, false, false},
        FilterCase{"otherLetterCase", Sources::TOKEN_AND_OAUTH, "POST", V{B + "S3CRET-TOKEN"}, false, false},
        FilterCase{"prefixOfTheToken", Sources::TOKEN_AND_OAUTH, "POST", V{B + "s3cret-Toke"}, false, false},
        FilterCase{"otherScheme", Sources::TOKEN_AND_OAUTH, "POST", V{std::string("Basic ") + STATIC_TOKEN}, false,
                   false},
        FilterCase{"bearerAlone", Sources::TOKEN_AND_OAUTH, "POST", V{"Bearer"}, false, false},
        FilterCase{"onlyTheFirstHeaderCounts", Sources::TOKEN_AND_OAUTH, "POST", V{B + "wrong", B + STATIC_TOKEN},
                   false, false},
        FilterCase{"accessToken", Sources::TOKEN_AND_OAUTH, "POST", V{B + ACCESS_TOKEN}, true, false},
        FilterCase{"staticTokenNeverAsksTheValidator", Sources::ALL_THREE, "POST", V{B + STATIC_TOKEN}, true, false},
        FilterCase{"validatorAfterTheOthers", Sources::ALL_THREE, "POST", V{B + VALIDATED_TOKEN}, true, true},
        FilterCase{"validatorRefusalKeepsTheMetadataPointer", Sources::ALL_THREE, "POST", V{B + "unknown"}, false,
                   true},
        FilterCase{"validatorAccepts", Sources::VALIDATOR_ONLY, "POST", V{B + VALIDATED_TOKEN}, true, true},
        FilterCase{"validatorRefuses", Sources::VALIDATOR_ONLY, "POST", V{B + "unknown"}, false, true},
        FilterCase{"validatorFails", Sources::VALIDATOR_ONLY, "POST", V{B + FAILING_TOKEN}, false, true},
        FilterCase{"emptyTokenNeverReachesTheValidator", Sources::VALIDATOR_ONLY, "POST", V{B}, false, false},
        FilterCase{"noTokenNeverReachesTheValidator", Sources::VALIDATOR_ONLY, "POST", {}, false, false},
        FilterCase{"staticTokenMeansNothingToAValidator", Sources::VALIDATOR_ONLY, "POST", V{B + STATIC_TOKEN}, false,
                   true}),
    [](const auto& info) { return std::string(info.param.name); });

// Compares the whole list of captured lines with one fixed warning, so a second line, the token or
// the exception's text would each make it fail.
TEST(BearerTokenFilterLogTest, AFailingValidatorLeavesOneWarningWithoutTheTokenOrTheFailure) {
    test_support::CapturedLog log;
    // The return type is spelled out because a lambda that only throws would be deduced as void,
    // which does not fit a validator returning bool.
    BearerTokenFilter filter(std::nullopt, std::nullopt, [](const std::string& token) -> bool {
        throw std::runtime_error("cannot check " + token);
    });
    mcp::http::HttpRequest request;
    request.method = "POST";
    request.headers.emplace("Authorization", std::string("Bearer ") + FAILING_TOKEN);
    mcp::http::HttpResponse response;

    EXPECT_FALSE(filter.doFilter(request, response));
    EXPECT_EQ(response.status, 401);
    EXPECT_EQ(log.lines(), std::vector<std::string>{"WARN " + std::string(BearerTokenFilter::VALIDATOR_FAILED)});
}

// The filter answers before the body is read: a refused request that carries one must end its
// connection, or the unread bytes would be taken for the next request on it.
TEST(BearerTokenFilterConnectionTest, ARefusalEndsTheConnectionOnlyWhenABodyIsLeftUnread) {
    // No request below carries an Authorization header, so POST is refused with 401 and OPTIONS is
    // answered as a preflight; both must follow the same connection rule.
    BearerTokenFilter filter(std::string(STATIC_TOKEN), std::nullopt, nullptr);
    struct Body {
        // Null for a request that announces no body at all.
        const char* header;
        const char* value;
        bool closes;
    };
    // The request's body is never filled in, so the filter has to decide from the headers. A
    // length of 0 leaves nothing unread and the connection stays open, while 57 bytes or a chunked
    // body of unknown length must close it.
    for (const Body& body : {Body{nullptr, nullptr, false}, Body{"Content-Length", "0", false},
                             Body{"Content-Length", "57", true}, Body{"Transfer-Encoding", "chunked", true}}) {
        for (const char* method : {"POST", "OPTIONS"}) {
            mcp::http::HttpRequest request;
            request.method = method;
            if (body.header) request.headers.emplace(body.header, body.value);
            mcp::http::HttpResponse response;
            EXPECT_FALSE(filter.doFilter(request, response));
            EXPECT_EQ(response.header("Connection"), body.closes ? "close" : "")
                << method << " " << (body.header ? body.header : "no body");
        }
    }
}

}  // namespace
}  // namespace mcp::runtime
