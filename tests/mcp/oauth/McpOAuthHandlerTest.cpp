/*
 * Checks which requests the handler answers, which origin it reports, its metadata documents, its
 * constructor's errors and the settings it takes from the environment. Most tests go over HTTP to
 * an OAuthServer; those about origins and metadata URLs also call the handler with a hand-built
 * HttpRequest. One value runs through much of this: a configured issuer is normalized and comes
 * first, trusted forwarded headers come next, then the Host header, and the result prefixes the
 * endpoint URLs in the metadata.
 */
#include <gtest/gtest.h>

#include "mcp/oauth/FormOAuthAuthorizationProvider.h"
#include "mcp/oauth/McpOAuthHandler.h"
#include "mcp/oauth/OAuthFixture.h"
#include "mcp/oauth/OAuthSecrets.h"

namespace mcp::oauth::test {
namespace {

// The same four headers are expected on successes, on 400 answers and on preflights;
// Expose-Headers lets a browser script read the challenge and the redirect target.
void expectCors(const Reply& reply) {
    EXPECT_EQ(reply.header("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(reply.header("Access-Control-Allow-Methods"), "GET, POST, OPTIONS");
    EXPECT_EQ(reply.header("Access-Control-Allow-Headers"), "Content-Type, Authorization, MCP-Protocol-Version");
    EXPECT_EQ(reply.header("Access-Control-Expose-Headers"), "WWW-Authenticate, Location");
}

struct RouteCase {
    const char* method;
    const char* target;
    int status;
};

class RoutingTest : public SharedServerTest<RouteCase> {};

TEST_P(RoutingTest, RoutesExactPathsAndThePrefix) {
    const RouteCase& c = GetParam();
    // POST rows send an empty JSON object. That is enough to reach the endpoint and be refused
    // there with 400, which tells a known route from a 404.
    Reply reply = server_->send(c.method, c.target, std::string(c.method) == "POST" ? "{}" : "",
                                std::string(c.method) == "POST" ? "application/json" : "");
    EXPECT_EQ(reply.status, c.status) << c.method << " " << c.target;
    if (c.status == 404) {
        // An unknown path is answered without any sign of cross-origin access, so the header's
        // absence is checked as well.
        EXPECT_FALSE(reply.hasHeader("Access-Control-Allow-Origin")) << c.target;
    } else {
        expectCors(reply);
    }
    if (std::string(c.method) == "OPTIONS") {
        EXPECT_EQ(reply.header("Access-Control-Max-Age"), "600");
        EXPECT_TRUE(reply.body.empty());
    }
}

// The protected resource document matches by prefix, so even the suffix XYZ gets it, while the
// other paths have to match exactly: a trailing slash or %61 in place of the letter a gives 404. A
// known path with the wrong method is also 404, not 405. OPTIONS is answered with 204 beneath both
// prefixes, whether or not the path exists.
INSTANTIATE_TEST_SUITE_P(
    Table, RoutingTest,
    ::testing::Values(RouteCase{"GET", "/.well-known/oauth-authorization-server", 200},
                      RouteCase{"GET", "/.well-known/oauth-protected-resource", 200},
                      RouteCase{"GET", "/.well-known/oauth-protected-resource/mcp", 200},
                      RouteCase{"GET", "/.well-known/oauth-protected-resourceXYZ", 200},
                      RouteCase{"GET", "/.well-known/oauth-authorization-server/mcp", 404},
                      RouteCase{"GET", "/.well-known/openid-configuration", 404},
                      RouteCase{"GET", "/oauth/authorize/", 404}, RouteCase{"GET", "/oauth/%61uthorize", 404},
                      RouteCase{"GET", "/oauth/token", 404}, RouteCase{"GET", "/oauth/register", 404},
                      RouteCase{"POST", "/oauth/authorize", 404}, RouteCase{"POST", "/oauth/unknown", 404},
                      RouteCase{"POST", "/.well-known/oauth-authorization-server", 404},
                      RouteCase{"GET", "/oauth/authorize", 400}, RouteCase{"POST", "/oauth/register", 400},
                      RouteCase{"POST", "/oauth/token", 400}, RouteCase{"OPTIONS", "/oauth/token", 204},
                      RouteCase{"OPTIONS", "/oauth/no-such-path", 204},
                      RouteCase{"OPTIONS", "/.well-known/anything", 204}));

TEST(OAuthOriginTest, ForwardedHeadersCountOnlyWhenTrusted) {
    // The protocol header lists two values with stray spaces; the first one, trimmed, is the one
    // that counts.
    httplib::Headers forwarded{{"X-Forwarded-Proto", " https , http"}, {"X-Forwarded-Host", "mcp.example:8443"}};
    {
        OAuthServer server;
        Json document = server.get("/.well-known/oauth-authorization-server", forwarded).json();
        // By default the headers are ignored, and the issuer is the address the request really
        // went to.
        EXPECT_EQ(document["issuer"], server.origin());
        EXPECT_EQ(document["token_endpoint"], server.origin() + "/oauth/token");
    }
    {
        ServerOptions options;
        options.settings.trustProxyHeaders = true;
        OAuthServer server(options);
        Json document = server.get("/.well-known/oauth-authorization-server", forwarded).json();
        EXPECT_EQ(document["issuer"], "https://mcp.example:8443");
        // A single forwarded header is not enough.
        Json protoOnly = server.get("/.well-known/oauth-authorization-server", {{"X-Forwarded-Proto", "https"}}).json();
        // With only the protocol given, the origin is not pieced together from the header and the
        // Host; it falls back as a whole.
        EXPECT_EQ(protoOnly["issuer"], server.origin());
    }
    {
        ServerOptions options;
        options.settings.trustProxyHeaders = true;
        // A configured issuer wins even where forwarded headers are trusted.
        options.issuer = "https://configured.example";
        OAuthServer server(options);
        EXPECT_EQ(server.get("/.well-known/oauth-authorization-server", forwarded).json()["issuer"],
                  "https://configured.example");
    }
}

TEST(OAuthOriginTest, DefaultPortsAreLeftOutAndHostHeadersChecked) {
    OAuthServer server;
    struct Case {
        const char* host;
        std::string origin;
    };
    // Only the default port of the scheme in use is dropped: 80 disappears from an http origin,
    // while 443 stays. The brackets of an IPv6 address are kept. A Host value with a path in it is
    // discarded, and the local address and port set below take its place.
    for (const Case& c : {Case{"mcp.example:80", "http://mcp.example"},
                          Case{"mcp.example:443", "http://mcp.example:443"}, Case{"mcp.example", "http://mcp.example"},
                          Case{"[::1]:7693", "http://[::1]:7693"}, Case{"evil.example/path?", server.origin()}}) {
        mcp::http::HttpRequest request;
        request.headers.emplace("Host", c.host);
        request.localAddress = "127.0.0.1";
        request.localPort = server.port();
        EXPECT_EQ(server.handler().requestOrigin(request), c.origin) << c.host;
    }
}

// One issuer setting and its outcome. When error is set, normalized is not looked at.
struct IssuerCase {
    std::optional<std::string> configured;
    std::optional<std::string> normalized;
    const char* error;  // nullptr when accepted
};

class IssuerTest : public ::testing::TestWithParam<IssuerCase> {};

TEST_P(IssuerTest, NormalisesOrRefuses) {
    const IssuerCase& c = GetParam();
    if (c.error) {
        try {
            McpOAuthHandler::normalizeIssuer(c.configured);
            // Reached only when nothing was thrown. FAIL returns from the test at once.
            FAIL() << *c.configured;
        } catch (const platform::IllegalArgumentException& e) {
            EXPECT_STREQ(e.what(), c.error) << *c.configured;
        }
        return;
    }
    EXPECT_EQ(McpOAuthHandler::normalizeIssuer(c.configured), c.normalized);
}

// Two stages of refusal: this text is for values that are not absolute or carry a query or
// fragment, the next for absolute ones with a wrong scheme, user info or no host.
constexpr const char* NOT_ABSOLUTE = "OAuth issuer must be an absolute URL without query or fragment";
constexpr const char* NOT_HTTP = "OAuth issuer must be an absolute HTTP(S) URL with a host";

INSTANTIATE_TEST_SUITE_P(
    Table, IssuerTest,
    ::testing::Values(IssuerCase{std::nullopt, std::nullopt, nullptr}, IssuerCase{"", std::nullopt, nullptr},
                      IssuerCase{"  \t ", std::nullopt, nullptr},
                      IssuerCase{"  https://MCP.example/Base/// ", "https://MCP.example/Base", nullptr},
                      IssuerCase{"http://127.0.0.1:7693", "http://127.0.0.1:7693", nullptr},
                      IssuerCase{"https://mcp.example?", std::nullopt, NOT_ABSOLUTE},
                      IssuerCase{"https://mcp.example/#frag", std::nullopt, NOT_ABSOLUTE},
                      IssuerCase{"mcp.example/path", std::nullopt, NOT_ABSOLUTE},
                      IssuerCase{"ftp://mcp.example", std::nullopt, NOT_HTTP},
                      IssuerCase{"https://user@mcp.example", std::nullopt, NOT_HTTP},
                      IssuerCase{"https:///path", std::nullopt, NOT_HTTP},
                      IssuerCase{"https://mcp example", std::nullopt,
                                 "Illegal character in authority at index 11: https://mcp example"}));

TEST(OAuthConstructionTest, RefusesMissingArgumentsAndUnreadableStores) {
    auto provider = std::make_shared<FormOAuthAuthorizationProvider>(PASSWORD);
    std::filesystem::path dir = platform::createPrivateTemporaryDirectory("oauth-test-");
    OAuthSettings settings;
    // The issuer is checked before anything else.
    EXPECT_THROW(McpOAuthHandler("/mcp", "ftp://x", nullptr, dir, settings), platform::IllegalArgumentException);
    try {
        McpOAuthHandler("/mcp", std::nullopt, nullptr, dir, settings);
        FAIL();
    } catch (const platform::NullPointerException& e) {
        EXPECT_STREQ(e.what(), "provider");
    }
    try {
        // An empty path counts as a missing directory and is reported under the parameter's name.
        McpOAuthHandler("/mcp", std::nullopt, provider, {}, settings);
        FAIL();
    } catch (const platform::NullPointerException& e) {
        EXPECT_STREQ(e.what(), "oauthStateDirectory");
    }
    // The content is valid JSON but not an array, so the file can be read and is refused for what
    // it holds.
    platform::writeFileAtomically(dir / "oauth-clients.json", std::string_view("null"), true);
    try {
        McpOAuthHandler("/mcp", std::nullopt, provider, dir, settings);
        FAIL();
    } catch (const platform::IllegalStateException& e) {
        EXPECT_EQ(std::string(e.what()), "Unable to load persistent OAuth clients from " + dir.string());
        // Rethrowing a null exception pointer is undefined, so a missing cause has to end the test
        // here.
        ASSERT_TRUE(e.getCause());
        try {
            std::rethrow_exception(e.getCause());
        } catch (const platform::IOException& cause) {
            EXPECT_STREQ(cause.what(), "OAuth client store must contain a JSON array");
        }
    }
    std::filesystem::remove_all(dir);
}

TEST(OAuthMetadataTest, DocumentsNameEveryEndpointUnderTheIssuer) {
    ServerOptions options;
    // The trailing slash is given on purpose; the documents below must not show it, or the
    // endpoints would contain a double slash.
    options.issuer = "https://mcp.example/base/";
    OAuthServer server(options);
    Reply reply = server.get("/.well-known/oauth-authorization-server");
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(reply.header("Content-Type"), "application/json;charset=UTF-8");
    EXPECT_EQ(reply.header("Cache-Control"), "no-store");
    EXPECT_EQ(reply.header("Pragma"), "no-cache");
    expectCors(reply);
    Json expected = {
        {"issuer", "https://mcp.example/base"},
        {"authorization_endpoint", "https://mcp.example/base/oauth/authorize"},
        {"token_endpoint", "https://mcp.example/base/oauth/token"},
        {"registration_endpoint", "https://mcp.example/base/oauth/register"},
        {"response_types_supported", {"code"}},
        {"response_modes_supported", {"query"}},
        {"grant_types_supported", {"authorization_code"}},
        {"token_endpoint_auth_methods_supported", {"none"}},
        {"code_challenge_methods_supported", {"S256"}},
        {"scopes_supported", {"mcp"}},
        {"service_documentation", "https://modelcontextprotocol.io/specification/latest/basic/authorization"}};
    // The complete document is compared, so a member added to the metadata has to be added here
    // too.
    EXPECT_EQ(reply.json(), expected);
    // RFC 8414 section 3.1 puts an issuer's path after the well-known name.
    EXPECT_EQ(server.get("/.well-known/oauth-authorization-server/base").json(), expected);

    Json resource = {{"resource", "https://mcp.example/base/mcp"},
                     {"authorization_servers", {"https://mcp.example/base"}},
                     {"bearer_methods_supported", {"header"}},
                     {"scopes_supported", {"mcp"}}};
    EXPECT_EQ(server.get("/.well-known/oauth-protected-resource").json(), resource);
    EXPECT_EQ(server.get("/.well-known/oauth-protected-resource/mcp").json(), resource);
    // Whatever follows the well-known name, the same resource is described; the suffix is not
    // checked against the endpoint.
    EXPECT_EQ(server.get("/.well-known/oauth-protected-resource/anything/else").json(), resource);

    // An empty request is enough because the issuer is configured, so no Host header is needed to
    // find the origin.
    mcp::http::HttpRequest request;
    EXPECT_EQ(server.handler().protectedResourceMetadataUrl(request),
              "https://mcp.example/base/.well-known/oauth-protected-resource/mcp");
}

TEST(OAuthMetadataTest, RootEndpointAddsNothingToTheMetadataUrl) {
    ServerOptions options;
    // With the endpoint at the root, the metadata URL gets no suffix and no trailing slash, while
    // the resource itself keeps its slash.
    options.endpoint = "/";
    OAuthServer server(options);
    mcp::http::HttpRequest request;
    // No issuer is configured here, so the origin has to come from this header.
    request.headers.emplace("Host", "127.0.0.1:" + std::to_string(server.port()));
    EXPECT_EQ(server.handler().protectedResourceMetadataUrl(request),
              server.origin() + "/.well-known/oauth-protected-resource");
    EXPECT_EQ(server.get("/.well-known/oauth-protected-resource").json()["resource"], server.origin() + "/");
}

TEST(OAuthSecretsTest, RandomTokensAreUnpaddedBase64Url) {
    // Base64 carries 6 bits a character: 24 bytes are 192 bits and fill 32 characters, 32 bytes
    // are 256 bits and need 43, the last one only partly used. With padding the second would be
    // 44.
    for (auto [bytes, length] : {std::pair<std::size_t, std::size_t>{24, 32}, {32, 43}}) {
        std::string token = randomToken(bytes);
        EXPECT_EQ(token.size(), length);
        EXPECT_EQ(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
                  std::string::npos);
    }
    // Two draws of 256 bits do not coincide in practice, so equality would point to a generator
    // that repeats itself.
    EXPECT_NE(randomToken(32), randomToken(32));
}

TEST(OAuthSettingsTest, ReadsTheEnvironment) {
    ::setenv("MCP_OAUTH_TOKEN_TTL_SECONDS", "120", 1);
    ::setenv("MCP_TRUST_PROXY_HEADERS", "TRUE", 1);
    // The environment is read at each call, so every change made in this test needs a new call to
    // be seen.
    OAuthSettings settings = OAuthSettings::fromEnvironment();
    EXPECT_EQ(settings.accessTokenTtlSeconds, 120);
    EXPECT_TRUE(settings.trustProxyHeaders);
    ::setenv("MCP_TRUST_PROXY_HEADERS", "yes", 1);
    // Only the word true, in any case tried here, switches the setting on; "yes" is quietly taken
    // as false.
    EXPECT_FALSE(OAuthSettings::fromEnvironment().trustProxyHeaders);
    ::setenv("MCP_OAUTH_TOKEN_TTL_SECONDS", "-5", 1);
    // A negative lifetime is an error, unlike an unknown word for the proxy setting.
    EXPECT_THROW(OAuthSettings::fromEnvironment(), platform::IllegalArgumentException);
    ::unsetenv("MCP_OAUTH_TOKEN_TTL_SECONDS");
    ::unsetenv("MCP_TRUST_PROXY_HEADERS");
    // Both variables are unset by now, so this call shows the defaults: an hour for tokens and no
    // trust in proxy headers. Unsetting them also keeps them from later tests in the same process.
    settings = OAuthSettings::fromEnvironment();
    EXPECT_EQ(settings.accessTokenTtlSeconds, 3600);
    EXPECT_FALSE(settings.trustProxyHeaders);
}

}  // namespace
}  // namespace mcp::oauth::test
