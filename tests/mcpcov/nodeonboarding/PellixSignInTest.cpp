// The Pellix sign-in against the fake Pellix service: the authorisation-code flow with PKCE as a
// browser runs it, the callback checks, the ID-token rules, discovery, the bounded exchange and
// the refresh of the tokens.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <ostream>
#include <regex>

#include "mcpcov/nodeonboarding/IssuerOrigin.h"
#include "mcpcov/nodeonboarding/PellixHttpClient.h"
#include "mcpcov/nodeonboarding/PellixTestSupport.h"
#include "mcpcov/nodeonboarding/PkceMaterial.h"
#include "platform/Thread.h"

namespace mcpcov::nodeonboarding::test {
namespace {

using Uri = NodeOnboardingService::Uri;

// Compared whole, in the registration body and in the decoded authorise query, so the order of the
// scopes and the single spaces between them count. The two literals join into one string; the
// space that ends the first one separates the scopes on either side of the join.
constexpr const char* SCOPE =
    "openid profile offline_access pellix.workspace.read pellix.node.read pellix.node.write pellix.service.read "
    "pellix.service.write";

// ---- Issuer rules (no server) ----

struct IssuerCase {
    // Handed to validateIssuer exactly as written, before any normalising.
    const char* issuer;
    // The exact text of the accepted origin. A trailing "/" in the input has to survive here,
    // because the issuer with it and the issuer without it are two different issuers.
    const char* normalised;  // null: refused with `refusal`
    const char* refusal;
};

// Printed as the issuer, so the test names stay the same from run to run.
void PrintTo(const IssuerCase& c, std::ostream* out) {
    *out << c.issuer;
}

class ValidateIssuerTest : public ::testing::TestWithParam<IssuerCase> {};

// One body serves both outcomes: a case with a normalised text must come back as that text, a case
// without one must throw IllegalArgumentException with precisely the case's refusal.
TEST_P(ValidateIssuerTest, AcceptsCanonicalHttpsOrLiteralLoopbackOrigins) {
    const IssuerCase& c = GetParam();
    if (c.normalised) {
        EXPECT_EQ(NodeOnboardingService::validateIssuer(c.issuer).text(), c.normalised);
    } else {
        EXPECT_EQ(
            failureOf<platform::IllegalArgumentException>([&] { NodeOnboardingService::validateIssuer(c.issuer); }),
            c.refusal);
    }
}

// Expected for an https issuer that carries a path, a query, a fragment or user information, and
// for text without a scheme.
constexpr const char* NOT_ORIGIN = "Issuer must be a canonical origin";
constexpr const char* NOT_HTTPS = "Issuer requires HTTPS; HTTP is limited to literal loopback";

// The path is judged after its dot segments are resolved: "/a/.." becomes "/" and passes, while
// "/tenant" stays a real path and is refused. Only the default port goes, so :443 vanishes from an
// https issuer but :8443 stays.
INSTANTIATE_TEST_SUITE_P(
    Issuers, ValidateIssuerTest,
    ::testing::Values(IssuerCase{"https://pellix.example", "https://pellix.example", nullptr},
                      IssuerCase{"https://pellix.example/", "https://pellix.example/", nullptr},
                      IssuerCase{"https://pellix.example/a/..", "https://pellix.example/", nullptr},
                      // Canonical: the scheme and host lower-cased, a default port left out.
                      IssuerCase{"HTTPS://Pellix.Example:443", "https://pellix.example", nullptr},
                      IssuerCase{"https://pellix.example:8443", "https://pellix.example:8443", nullptr},
                      IssuerCase{"http://127.0.0.1:9000", "http://127.0.0.1:9000", nullptr},
                      IssuerCase{"http://[::1]:9000/", "http://[::1]:9000/", nullptr},
                      IssuerCase{"http://localhost:9000", nullptr, NOT_HTTPS},
                      IssuerCase{"http://pellix.example", nullptr, NOT_HTTPS},
                      IssuerCase{"ftp://pellix.example", nullptr, NOT_HTTPS},
                      IssuerCase{"https://pellix.example/tenant", nullptr, NOT_ORIGIN},
                      IssuerCase{"https://pellix.example?x=1", nullptr, NOT_ORIGIN},
                      IssuerCase{"https://pellix.example#f", nullptr, NOT_ORIGIN},
                      IssuerCase{"https://user@pellix.example", nullptr, NOT_ORIGIN},
                      IssuerCase{"pellix.example", nullptr, NOT_ORIGIN}));

// The comparison uses the canonical origin, but the endpoint is returned as it was spelled: the
// upper-case host and the :443 are still in the result. A different path does not matter.
TEST(SameOriginTest, KeepsDiscoveredEndpointsOnTheIssuersOrigin) {
    const Uri issuer = NodeOnboardingService::validateIssuer("https://pellix.example");
    EXPECT_EQ(NodeOnboardingService::sameOrigin(issuer, "https://PELLIX.example:443/other/token").text(),
              "https://PELLIX.example:443/other/token");
    // In order: another port, another host, another scheme, a query, a fragment, user information,
    // a reference without an origin, and text that is no usable URI. They share one message, so
    // the spelling is added to the output to tell which one failed.
    for (const char* escaped : {"https://pellix.example:8443/token", "https://evil.example/token",
                                "http://pellix.example/token", "https://pellix.example/token?x=1",
                                "https://pellix.example/token#f", "https://u@pellix.example/token", "/token", "::"})
        EXPECT_EQ(
            failureOf<platform::IllegalStateException>([&] { NodeOnboardingService::sameOrigin(issuer, escaped); }),
            "OIDC endpoint escaped the configured issuer")
            << escaped;
}

// Both sides are normalised before they are compared, so default ports (443 for https, 80 for
// http) and the long form of the IPv6 loopback make no difference. A trailing "/" does. Text that
// is no URI matches nothing, not even itself, so two broken issuers never count as equal.
TEST(IssuerOriginTest, ComparesIssuersInCanonicalForm) {
    EXPECT_TRUE(IssuerOrigin::sameIssuer("https://Node.example:443", "https://node.example"));
    EXPECT_TRUE(IssuerOrigin::sameIssuer("http://[0:0:0:0:0:0:0:1]:80", "http://[::1]"));
    EXPECT_FALSE(IssuerOrigin::sameIssuer("https://node.example/", "https://node.example"));
    EXPECT_FALSE(IssuerOrigin::sameIssuer("https://node.example:8443", "https://node.example"));
    EXPECT_FALSE(IssuerOrigin::sameIssuer("not a uri", "not a uri"));
}

// In unpadded base64url, 64 bytes come to 86 characters (512 bits / 6, rounded up) and 32 bytes to
// 43. RFC 7636 allows a verifier of 43 to 128 characters, so 86 is within its range.
TEST(PkceMaterialTest, HasTheLengthsAndTheS256Challenge) {
    const PkceMaterial material = PkceMaterial::generate();
    EXPECT_EQ(material.verifier.size(), 86u);
    EXPECT_EQ(material.state.size(), 43u);
    EXPECT_EQ(material.nonce.size(), 43u);
    // State and nonce guard different steps, the callback and the ID token, so one value must not
    // be used for both.
    EXPECT_NE(material.state, material.nonce);
    // RFC 7636 appendix B.
    EXPECT_EQ(PkceMaterial::challengeOf("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
              "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

// ---- The sign-in against the fake ----

class PellixSignInTest : public PellixSuite {};

// The whole flow in its required order: startProxy registers a client, stores the pending sign-in
// and returns the authorise URL; authorize plays the browser; handleOAuthCallback swaps the code
// for tokens and lists the workspaces. The pending state is read before the callback, because a
// successful callback clears it.
TEST_F(PellixSignInTest, SignsInWithPkceStateAndNonceAndListsTheWorkspaces) {
    const std::string url = service->startProxy(SESSION);
    const State pending = state();
    // An ASSERT, because the following lines dereference these optionals and must not run when one
    // is empty.
    ASSERT_TRUE(pending.pkceVerifier && pending.oauthState && pending.nonce);
    EXPECT_EQ(pending.pkceVerifier->size(), 86u);
    EXPECT_EQ(pending.oauthState->size(), 43u);
    EXPECT_EQ(pending.nonce->size(), 43u);
    // Until the callback succeeds, the issuer, client and callback address live in separate
    // pending fields, so a sign-in that is abandoned or fails does not pass for a finished one.
    EXPECT_EQ(pending.pendingIssuer, fake->url());
    EXPECT_EQ(pending.pendingCallbackUri, std::string(BASE_URL) + "/setup/oauth/callback");
    EXPECT_EQ(pending.oauthSessionId, SESSION);
    // The test clock counts milliseconds and the stored expiry seconds, hence the division. The
    // sign-in may stay pending for 600 seconds, counted from startProxy.
    EXPECT_EQ(pending.pendingOAuthExpiresAt, clock.currentTimeMillis() / 1000 + 600);
    EXPECT_FALSE(pending.accessToken);

    // These two checks also pin the order of the parameters: client_id comes first and
    // code_challenge_method last.
    EXPECT_TRUE(url.starts_with(fake->url() + "/oauth2/authorize?client_id="));
    EXPECT_TRUE(url.ends_with("&code_challenge_method=S256")) << url;
    // Looks at the raw URL, where the spaces of the scope are written as "+". The check against
    // SCOPE further down works on the decoded query and could not tell "+" from "%20".
    EXPECT_NE(url.find("&scope=openid+profile+offline_access+pellix.workspace.read"), std::string::npos) << url;
    const auto query = queryOf(url);
    EXPECT_EQ(common::util::firstParameter(query, "scope"), SCOPE);
    EXPECT_EQ(common::util::firstParameter(query, "state"), pending.oauthState);
    EXPECT_EQ(common::util::firstParameter(query, "nonce"), pending.nonce);
    // The challenge is worked out again from the stored verifier, which proves that the two belong
    // together. Only the challenge travels through the browser; the verifier stays in the store
    // until the code exchange.
    EXPECT_EQ(common::util::firstParameter(query, "code_challenge"), PkceMaterial::challengeOf(*pending.pkceVerifier));
    EXPECT_EQ(common::util::firstParameter(query, "redirect_uri"), pending.pendingCallbackUri);

    // Exactly one registration for one start. The count is asserted first because the next line
    // indexes the list.
    const auto registration = requestsTo("POST", "/oauth2/register");
    ASSERT_EQ(registration.size(), 1u);
    const json body = json::parse(registration[0].at("body").get<std::string>());
    EXPECT_EQ(body.at("application_type"), "native");
    EXPECT_TRUE(body.at("client_name").get<std::string>().starts_with("Tolvane SSH MCP installation "));
    // The registered address has to equal the redirect_uri of the authorise URL, which was checked
    // above against the same stored callback address.
    EXPECT_EQ(body.at("redirect_uris"), json::array({std::string(BASE_URL) + "/setup/oauth/callback"}));
    EXPECT_EQ(body.at("grant_types"), json::array({"authorization_code", "refresh_token"}));
    // Binds registration and exchange together: the client registers for Basic authentication, and
    // the token request below must carry an Authorization header that starts with "Basic ".
    EXPECT_EQ(body.at("token_endpoint_auth_method"), "client_secret_basic");
    EXPECT_EQ(body.at("scope"), SCOPE);
    EXPECT_EQ(registration[0].at("headers").at("Content-Type"), "application/json");

    const Redirect redirect = authorize(url);
    // Without a code there is nothing to exchange. The redirect's location is printed, as it would
    // carry the provider's error.
    ASSERT_TRUE(redirect.code) << redirect.location;
    // The third argument is the provider's error code, absent here because the provider agreed.
    // The last one must be the setup session that started the sign-in.
    const std::vector<Json> listed = service->handleOAuthCallback(redirect.state, redirect.code, std::nullopt, SESSION);
    ASSERT_EQ(listed.size(), 1u);
    // Compares the entire object, so a member that is added to a listed workspace, or dropped from
    // it, fails the test.
    EXPECT_EQ(listed[0], Json({{"id", "ws-1"}, {"name", "Workspace One"}, {"role", "owner"}, {"canManage", true}}));

    const State signedIn = state();
    EXPECT_EQ(signedIn.issuer, fake->url());
    // The credentials registered at the start are taken over into the lasting fields; the callback
    // does not register a second client, as the list of requests below confirms.
    EXPECT_EQ(signedIn.clientId, pending.pendingClientId);
    EXPECT_EQ(signedIn.clientSecret, pending.pendingClientSecret);
    EXPECT_EQ(signedIn.callbackUri, pending.pendingCallbackUri);
    EXPECT_TRUE(signedIn.accessToken && signedIn.refreshToken);
    EXPECT_EQ(signedIn.accessTokenExpiresAt, clock.currentTimeMillis() / 1000 + 3600);
    // Each operand asks whether the optional holds a value, so a single leftover pending field
    // fails the check. Leftovers would let the same callback be used again.
    EXPECT_FALSE(signedIn.pendingIssuer || signedIn.pkceVerifier || signedIn.oauthState || signedIn.nonce ||
                 signedIn.oauthSessionId || signedIn.pendingOAuthExpiresAt || signedIn.pendingClientSecret);
    EXPECT_FALSE(signedIn.lastError);

    // The code exchange: Basic client authentication, the verifier the fake checked against the challenge.
    const auto exchange = requestsTo("POST", "/oauth2/token");
    // One exchange for one callback; an authorisation code is good for a single use, so a silent
    // second attempt would be an error.
    ASSERT_EQ(exchange.size(), 1u);
    EXPECT_TRUE(exchange[0].at("headers").at("Authorization").get<std::string>().starts_with("Basic "));
    EXPECT_EQ(exchange[0].at("headers").at("Content-Type"), "application/x-www-form-urlencoded");
    const auto form = common::util::parseForm(exchange[0].at("body").get<std::string>());
    EXPECT_EQ(common::util::firstParameter(form, "grant_type"), "authorization_code");
    EXPECT_EQ(common::util::firstParameter(form, "code_verifier"), pending.pkceVerifier);
    // Discovery, registration, the browser's step, discovery again, token, key set, workspaces.
    std::vector<std::string> paths;
    // The order of the recorded paths matters as much as their number. The key set is fetched
    // before the workspaces, so the ID token can be verified before the access token is put to
    // use, and the callback reads discovery afresh instead of relying on what startProxy saw.
    for (const auto& request : fake->requests())
        paths.push_back(request.at("path").get<std::string>());
    EXPECT_EQ(paths, (std::vector<std::string>{"/.well-known/openid-configuration", "/oauth2/register",
                                               "/oauth2/authorize", "/.well-known/openid-configuration",
                                               "/oauth2/token", "/oauth2/jwks", "/api/v1/workspaces"}));
    // Every management request carries the access token.
    EXPECT_EQ(requestsTo("GET", "/api/v1/workspaces")[0].at("headers").at("Authorization"),
              "Bearer " + *signedIn.accessToken);
}

TEST_F(PellixSignInTest, AnIssuerSpelledOtherwiseIsTheSameIssuer) {
    // The operator's spelling differs from discovery's in case only; the canonical forms agree.
    std::string upper = fake->url();
    // Swaps the first five characters, "https", for "HTTPS" and leaves the address and port as
    // they are.
    upper.replace(0, 5, "HTTPS");
    open(upper);
    EXPECT_EQ(signIn().size(), 1u);
    // The stored issuer is the lower-case form and not the operator's spelling, so later
    // comparisons do not depend on how it was typed.
    EXPECT_EQ(state().issuer, fake->url());

    // A trailing "/" is another issuer in OpenID Connect, and the discovery document lacks it.
    open(fake->url() + "/");
    // The issuer with the slash is a valid origin and passes validateIssuer, so the refusal comes
    // only when startProxy compares it with the discovery document.
    EXPECT_EQ(failureOf<platform::IllegalStateException>([&] { service->startProxy(SESSION); }),
              "OIDC issuer does not match the requested issuer");
}

TEST_F(PellixSignInTest, DiscoveryMustStayOnTheIssuersOrigin) {
    // Read once and used again after resetFake, so the fake has to keep its port through a reset.
    const int port = fake->port();
    struct Case {
        // The members to change in an otherwise correct discovery document; a null value takes the
        // member out.
        json discovery;
        const char* failure;
    };
    const std::vector<Case> cases = {
        {{{"issuer", "https://127.0.0.1:1"}}, "OIDC issuer does not match the requested issuer"},
        {{{"token_endpoint", "https://127.0.0.1:" + std::to_string(port + 1) + "/oauth2/token"}},
         "OIDC endpoint escaped the configured issuer"},
        {{{"token_endpoint", "https://localhost:" + std::to_string(port) + "/oauth2/token"}},
         "OIDC endpoint escaped the configured issuer"},
        {{{"jwks_uri", "http://127.0.0.1:" + std::to_string(port) + "/oauth2/jwks"}},
         "OIDC endpoint escaped the configured issuer"},
        {{{"authorization_endpoint", fake->url() + "/oauth2/authorize?tenant=1"}},
         "OIDC endpoint escaped the configured issuer"},
        {{{"jwks_uri", nullptr}}, "Pellix response is missing jwks_uri"},
    };
    for (const Case& c : cases) {
        resetFake();
        // A discovery document with the change: the members are merged over the real ones.
        json document = {{"issuer", fake->url()},
                         {"authorization_endpoint", fake->url() + "/oauth2/authorize"},
                         {"token_endpoint", fake->url() + "/oauth2/token"},
                         {"jwks_uri", fake->url() + "/oauth2/jwks"}};
        // A null cannot simply be merged in, because the case is about an absent member:
        // {"jwks_uri": null} erases jwks_uri, and startProxy then reports it as missing.
        for (const auto& [name, value] : c.discovery.items()) {
            if (value.is_null())
                document.erase(name);
            else
                document[name] = value;
        }
        script("GET /.well-known/openid-configuration", {{{"status", 200}, {"body", document}}});
        // Caught as the base exception, since it is the message that tells the cases apart. The
        // changed members are printed to name the failing case.
        EXPECT_EQ(failureOf<platform::Exception>([&] { service->startProxy(SESSION); }), c.failure) << c.discovery;
        EXPECT_FALSE(state().oauthState);
        // The stored error is the thrown message word for word, so the page can show the operator
        // the same reason.
        EXPECT_EQ(state().lastError, c.failure);
        // The endpoints are checked before anything is sent to them: a bad document must not lead
        // to a client being registered.
        EXPECT_TRUE(requestsTo("POST", "/oauth2/register").empty());
    }
    // Another path on the same origin is fine.
    resetFake();
    script("GET /.well-known/openid-configuration",
           {{{"status", 200},
             {"body",
              {{"issuer", fake->url()},
               {"authorization_endpoint", fake->url() + "/oauth2/authorize"},
               {"token_endpoint", "https://127.0.0.1:" + std::to_string(port) + "/other/token"},
               {"jwks_uri", fake->url() + "/oauth2/jwks"}}}}});
    // The token endpoint differs from the usual one only in its path, /other/token, which the
    // origin check leaves alone.
    EXPECT_NO_THROW(service->startProxy(SESSION));
}

TEST_F(PellixSignInTest, TheCallbackIsCheckedAgainstThePendingSignIn) {
    // No sign-in pending at all.
    EXPECT_EQ(failureOf<platform::IllegalArgumentException>(
                  [&] { service->handleOAuthCallback("s", "c", std::nullopt, SESSION); }),
              "OAuth request has expired");

    // Another setup session cannot consume or cancel the sign-in; the right one still completes it.
    Redirect redirect = authorize(service->startProxy(SESSION));
    // State and code are the right ones here; only the session differs. The session therefore has
    // to be checked before the pending sign-in is consumed, or a stranger's request could end the
    // operator's sign-in.
    EXPECT_EQ(failureOf<platform::IllegalArgumentException>(
                  [&] { service->handleOAuthCallback(redirect.state, redirect.code, std::nullopt, "other-session"); }),
              "OAuth setup session validation failed");
    EXPECT_TRUE(state().oauthState);
    EXPECT_EQ(state().lastError, "OAuth setup session validation failed");
    EXPECT_EQ(service->handleOAuthCallback(redirect.state, redirect.code, std::nullopt, SESSION).size(), 1u);
    // A successful callback also wipes the error that the foreign session's attempt left behind.
    EXPECT_FALSE(state().lastError);
    // A replay finds the sign-in consumed.
    EXPECT_EQ(failureOf<platform::IllegalArgumentException>(
                  [&] { service->handleOAuthCallback(redirect.state, redirect.code, std::nullopt, SESSION); }),
              "OAuth request has expired");

    // A wrong state ends the sign-in.
    redirect = authorize(service->startProxy(SESSION));
    // Here the session is right, so this counts as the real callback, and the mismatch uses up the
    // pending sign-in. That differs from the wrong session above, which leaves it in place.
    EXPECT_EQ(failureOf<platform::IllegalArgumentException>(
                  [&] { service->handleOAuthCallback(*redirect.state + "x", redirect.code, std::nullopt, SESSION); }),
              "OAuth state validation failed");
    EXPECT_FALSE(state().oauthState || state().pkceVerifier || state().pendingOAuthExpiresAt);

    // The provider's refusal: its error code is the message, and the sign-in ends.
    fake->control({{"authorizeError", "access_denied"}});
    redirect = authorize(service->startProxy(SESSION));
    // On a refusal the redirect brings an error and no code, and the callback below passes both on
    // as they came.
    EXPECT_FALSE(redirect.code);
    EXPECT_EQ(failureOf<platform::IllegalArgumentException>(
                  [&] { service->handleOAuthCallback(redirect.state, redirect.code, redirect.error, SESSION); }),
              "access_denied");
    EXPECT_FALSE(state().oauthState);
    EXPECT_EQ(state().lastError, "access_denied");
    // Starts a new sign-in and answers it with the right state but neither a code nor an error.
    // The browser step is left out, so the fake's refusal setting plays no part.
    EXPECT_EQ(failureOf<platform::IllegalArgumentException>([&] {
                  service->startProxy(SESSION);
                  service->handleOAuthCallback(state().oauthState, std::nullopt, std::nullopt, SESSION);
              }),
              "OAuth callback has no authorisation code");

    // Exactly at the end of its lifetime the sign-in has expired.
    fake->control({{"authorizeError", nullptr}});
    // The refusal is switched off first, so that a real code comes back and only the expiry can
    // fail the callback.
    redirect = authorize(service->startProxy(SESSION));
    State before = state();
    // The expiry is in seconds and the clock in milliseconds. The clock is set to the very first
    // millisecond of the expiry second, so the limit itself already counts as expired: a sign-in
    // started at second 1000 is good until just before second 1600.
    clock.set(*before.pendingOAuthExpiresAt * 1000);
    EXPECT_EQ(failureOf<platform::IllegalArgumentException>(
                  [&] { service->handleOAuthCallback(redirect.state, redirect.code, std::nullopt, SESSION); }),
              "OAuth request has expired");
    // An expired sign-in is cleared as well, so it cannot come back to life if the clock moves
    // backwards.
    EXPECT_FALSE(state().oauthState);
}

// Each way an ID token can be wrong, as the fake makes it, and the failure it gives.
struct IdTokenCase {
    // Also becomes the suffix of the test name, so it must be unique and hold only letters, digits
    // and underscores, as GoogleTest demands.
    const char* name;
    // Sent to the fake before the sign-in. It replaces claims or header fields of the ID token, or
    // chooses how the token is signed; a null value stands for an absent claim. An empty object
    // leaves the token as it is.
    json control;
    const char* failure;  // null: the sign-in succeeds
};

void PrintTo(const IdTokenCase& c, std::ostream* out) {
    *out << c.name;
}

// Uses WithParamInterface and not TestWithParam, because the latter derives from ::testing::Test
// itself and PellixSuite already brings that base.
class PellixIdTokenTest : public PellixSuite, public ::testing::WithParamInterface<IdTokenCase> {};

TEST_P(PellixIdTokenTest, ChecksTheIdToken) {
    const IdTokenCase& c = GetParam();
    // Has to come before signIn, as the fake makes the token during the exchange inside it.
    fake->control(c.control);
    if (!c.failure) {
        EXPECT_EQ(signIn().size(), 1u);
        EXPECT_TRUE(state().accessToken);
        return;
    }
    EXPECT_EQ(failureOf<platform::IllegalStateException>([&] { signIn(); }), c.failure);
    const State after = state();
    // The token endpoint did answer with tokens, yet none may be stored: an ID token that fails
    // its checks discards the whole reply, and the issuer is not taken over either.
    EXPECT_FALSE(after.accessToken || after.refreshToken || after.issuer);
    EXPECT_FALSE(after.oauthState);  // consumed before the code exchange
    EXPECT_EQ(after.lastError, c.failure);
}

// One message for each faulty claim, so the claim at fault is known only from the name of the
// case.
constexpr const char* CLAIMS = "OIDC ID token claims are invalid";
// A token signed with an unlisted key, one with no key id and one with an unknown key id all end
// in this message.
constexpr const char* SIGNATURE = "OIDC ID token signature is invalid";

// With several audiences an azp naming this client is needed; with one audience azp may be
// missing, but if present it must still name the client. The position of the client in the
// audience list is of no account. In expiryAsText the time lies in the year 2100, so only its
// being a string can get it refused. An algorithm other than RS256 is reported apart from a bad
// signature.
INSTANTIATE_TEST_SUITE_P(
    Tokens, PellixIdTokenTest,
    ::testing::Values(
        IdTokenCase{"valid", json::object(), nullptr},
        IdTokenCase{"wrongIssuer", {{"idTokenClaims", {{"iss", "https://other.example"}}}}, CLAIMS},
        IdTokenCase{"wrongAudience", {{"idTokenClaims", {{"aud", "someone-else"}}}}, CLAIMS},
        IdTokenCase{"noSubject", {{"idTokenClaims", {{"sub", nullptr}}}}, CLAIMS},
        IdTokenCase{"blankSubject", {{"idTokenClaims", {{"sub", "  "}}}}, CLAIMS},
        IdTokenCase{"expired", {{"idTokenClaims", {{"exp", "$now-1"}}}}, CLAIMS},
        IdTokenCase{"noExpiry", {{"idTokenClaims", {{"exp", nullptr}}}}, CLAIMS},
        IdTokenCase{"expiryAsText", {{"idTokenClaims", {{"exp", "4102444800"}}}}, CLAIMS},
        // Neither issue time nor not-before is checked: only the expiry counts.
        IdTokenCase{"issuedInTheFuture", {{"idTokenClaims", {{"iat", "$now+3600"}, {"nbf", "$now+3600"}}}}, nullptr},
        IdTokenCase{"nonceMismatch", {{"idTokenClaims", {{"nonce", "another-nonce"}}}}, CLAIMS},
        IdTokenCase{"noNonce", {{"idTokenClaims", {{"nonce", nullptr}}}}, CLAIMS},
        IdTokenCase{"twoAudiencesNoAzp", {{"idTokenClaims", {{"aud", {"$client", "other"}}}}}, CLAIMS},
        IdTokenCase{
            "twoAudiencesWithAzp", {{"idTokenClaims", {{"aud", {"other", "$client"}}, {"azp", "$client"}}}}, nullptr},
        IdTokenCase{"oneAudienceWithAzp", {{"idTokenClaims", {{"azp", "$client"}}}}, nullptr},
        IdTokenCase{"wrongAzp", {{"idTokenClaims", {{"azp", "other"}}}}, CLAIMS},
        IdTokenCase{"hs256", {{"idTokenSigning", "hs256"}}, "OIDC ID token algorithm is not RS256"},
        IdTokenCase{"none", {{"idTokenSigning", "none"}}, "OIDC ID token algorithm is not RS256"},
        IdTokenCase{"unknownKey", {{"idTokenSigning", "otherKey"}}, SIGNATURE},
        IdTokenCase{"noKeyId", {{"idTokenHeader", {{"kid", nullptr}}}}, SIGNATURE},
        IdTokenCase{"keyIdOfAnotherKey", {{"idTokenHeader", {{"kid", "k-unknown"}}}}, SIGNATURE},
        // The key set is read at every callback, so a rotated signing key is found...
        IdTokenCase{"rotatedKey", {{"rotateSigningKey", true}}, nullptr},
        // ...and a token whose key the set no longer lists is refused.
        IdTokenCase{"keyLeftTheSet", {{"rotateSigningKey", true}, {"jwksKeys", "previous"}}, SIGNATURE}),
    [](const ::testing::TestParamInfo<IdTokenCase>& info) { return std::string(info.param.name); });

TEST_F(PellixSignInTest, TokenRepliesWithoutExpiryOrRefreshToken) {
    fake->control({{"tokenExpiresIn", nullptr}});
    signIn();
    // With no expires_in in the reply the access token is taken to last 900 seconds, not the 3600
    // of the full sign-in test.
    EXPECT_EQ(state().accessTokenExpiresAt, clock.currentTimeMillis() / 1000 + 900);

    // A code exchange whose answer has no refresh token stores no token at all.
    service->store().update([](State& s) {
        // The sign-in above succeeded and left its tokens in the store. They are removed so that
        // the check at the end can only be about the second sign-in.
        s.issuer.reset();
        s.accessToken.reset();
        s.refreshToken.reset();
        s.accessTokenExpiresAt.reset();
    });
    fake->control({{"codeOmitsRefreshToken", true}});
    EXPECT_EQ(failureOf<platform::IllegalStateException>([&] { signIn(); }),
              "Pellix response is missing refresh_token");
    // The reply did carry an access token, but one that cannot be renewed is not kept: the reply
    // is stored as a whole or not at all.
    EXPECT_FALSE(state().accessToken || state().refreshToken || state().issuer);
}

// ---- The bounded exchange ----

TEST_F(PellixSignInTest, TheBoundedExchangeCapsTheBodyAndFollowsNoRedirect) {
    const Uri probe = Uri::parse(fake->url() + "/probe");
    // Only the scripted reply changes between the calls below, so the same request can be passed
    // to failureOf each time.
    const auto request = [&] { return service->jsonRequestWithin(probe, "GET", {}, std::nullopt, REQUEST_TIME_LIMIT); };

    script("GET /probe", {{{"status", 200}, {"bodySize", 262'144}}});
    // The limit is 262,144 bytes (256 * 1024) and is inclusive. The body has the form
    // {"pad":"..."}: eight characters before the padding and two after it, which leaves 262,134
    // characters of padding. One byte more, as in the next step, is refused.
    EXPECT_EQ(request().at("pad").get<std::string>().size(), 262'144u - 10);
    script("GET /probe", {{{"status", 200}, {"bodySize", 262'145}}});
    EXPECT_EQ(failureOf<platform::IOException>(request), "Pellix response exceeded the bounded size");
    script("GET /probe", {{{"status", 200}, {"bodySize", 3 << 20}}});
    EXPECT_EQ(failureOf<platform::IOException>(request), "Pellix response exceeded the bounded size");
    // The status is tested before the size, and no body text reaches the message.
    script("GET /probe", {{{"status", 500}, {"bodySize", 1 << 20}}});
    // The body of 1 MiB is also over the limit, so seeing the HTTP failure and not the size
    // failure proves the order of the two tests.
    EXPECT_EQ(failureOf<NodeOnboardingService::HttpFailure>(request), "Pellix request failed with HTTP 500");

    script("GET /probe", {{{"status", 302}, {"headers", {{"Location", fake->url() + "/elsewhere"}}}}});
    try {
        request();
        ADD_FAILURE() << "a redirect was followed";
    } catch (const NodeOnboardingService::HttpFailure& failure) {
        // A redirect is an ordinary failure that carries its own status. The check on /elsewhere
        // afterwards proves that its target was not contacted in the background either.
        EXPECT_EQ(failure.statusCode(), 302);
        EXPECT_STREQ(failure.what(), "Pellix request failed with HTTP 302");
    }
    EXPECT_TRUE(requestsTo("GET", "/elsewhere").empty());

    // The body is broken JSON with a token-like text in it. JSON parsers often quote the input in
    // their errors, so the parser's message must not be passed on as it is.
    script("GET /probe", {{{"status", 200}, {"body", "not json {\"access_token\":\"secret\""}}});
    const std::string notJson = failureOf<platform::IOException>(request);
    EXPECT_EQ(notJson.find("secret"), std::string::npos) << notJson;

    // A JSON body goes out as JSON; a header map's own content type wins.
    script("POST /probe2", {{{"status", 200}, {"body", json::object()}}, {{"status", 200}, {"body", json::object()}}});
    // The empty header map gives the default content type; the next call names its own, which must
    // replace the default and not be sent beside it.
    service->jsonRequestWithin(Uri::parse(fake->url() + "/probe2"), "POST", {}, "{}", REQUEST_TIME_LIMIT);
    service->jsonRequestWithin(Uri::parse(fake->url() + "/probe2"), "POST", {{"Content-Type", "text/plain"}}, "{}",
                               REQUEST_TIME_LIMIT);
    const auto sent = requestsTo("POST", "/probe2");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].at("headers").at("Content-Type"), "application/json");
    EXPECT_EQ(sent[1].at("headers").at("Content-Type"), "text/plain");
}

TEST_F(PellixSignInTest, AStalledAnswerEndsAtTheDeadline) {
    script("GET /probe", {{{"status", 200}, {"body", json::object()}, {"delayMs", 15'000}}});
    // The real steady clock, not the test clock, because the request waits in real time.
    const auto started = std::chrono::steady_clock::now();
    try {
        service->jsonRequestWithin(Uri::parse(fake->url() + "/probe"), "GET", {}, std::nullopt,
                                   std::chrono::milliseconds(1500));
        ADD_FAILURE() << "no time-out";
    } catch (const HttpTimeoutFailure& failure) {
        EXPECT_STREQ(failure.what(), "Pellix request exceeded the bounded response lifetime");
    }
    const auto took = std::chrono::steady_clock::now() - started;
    // The lower bound, 100 ms under the deadline to allow for timer tolerance, shows that the
    // request did wait. The upper bound lies far below the 15 seconds of the delayed reply, so it
    // was the deadline that ended the call.
    EXPECT_GE(took, std::chrono::milliseconds(1400));
    EXPECT_LT(took, std::chrono::milliseconds(6000));
}

TEST_F(PellixSignInTest, AnInterruptCancelsTheExchangeAndStaysSet) {
    script("GET /probe", {{{"status", 200}, {"body", json::object()}, {"delayMs", 15'000}}});
    // Atomic because the request thread writes them and the test thread reads them.
    std::atomic<bool> interrupted{false};
    std::atomic<bool> flagKept{false};
    std::atomic<bool> done{false};
    platform::Thread caller("pellix-request", [&] {
        try {
            // The limit of 12 seconds is above the 10 seconds checked at the end, so a call that
            // finishes in time can only have been ended by the interrupt and not by its own
            // deadline.
            service->jsonRequestWithin(Uri::parse(fake->url() + "/probe"), "GET", {}, std::nullopt,
                                       std::chrono::milliseconds(12'000));
        } catch (const platform::InterruptedException&) {
            interrupted = true;
            // Asks for the interrupt flag of the current thread, so it has to run here, inside the
            // thread that was interrupted. A caller further up needs the flag to learn that it
            // should stop.
            flagKept = platform::Thread::interrupted();
        }
        done = true;
    });
    const auto started = std::chrono::steady_clock::now();
    caller.start();
    // Interrupt once the request has reached the fake.
    const auto deadline = started + std::chrono::seconds(10);
    // Interrupting earlier could hit the thread before it has sent anything, which would not show
    // that a running exchange is cancelled. The deadline keeps a request that never arrives from
    // hanging the test.
    while (requestsTo("GET", "/probe").empty() && std::chrono::steady_clock::now() < deadline)
        platform::Thread::sleepFor(20);
    caller.interrupt();
    // The join comes before the flags are read, and it also keeps the locals captured by reference
    // alive until the thread is done with them.
    caller.join();
    EXPECT_TRUE(interrupted);
    EXPECT_TRUE(flagKept);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

TEST_F(PellixSignInTest, TheStatusAndTheChoiceDoNotWaitForAStalledIssuer) {
    // While a sign-in step waits for the issuer (here up to the request time limit), the page's
    // status answers from the stored state; so does the capability choice while the sign-in
    // starts (the callback keeps the service lock: it consumes the pending sign-in once).
    struct Step {
        const char* name;
        // True when the capability choice is made while the step waits. It is false for the
        // callback, which holds the service lock and would make the choice wait.
        bool choose;
    };
    for (const Step& step : {Step{"start", true}, Step{"callback", false}}) {
        std::optional<Redirect> redirect;
        // Has to happen before the stall is scripted, because startProxy reads the discovery
        // document itself and would be the one to hang.
        if (!step.choose) redirect = authorize(service->startProxy(SESSION));
        // The callback round has already caused a discovery request through startProxy, so the
        // test waits for the count to rise above this value and not merely above zero.
        const std::size_t seen = requestsTo("GET", "/.well-known/openid-configuration").size();
        script("GET /.well-known/openid-configuration",
               {{{"status", 200}, {"body", json::object()}, {"delayMs", 30'000}}});
        // std::launch::async forces a thread of its own; a deferred task would run only at get(),
        // and nothing would be waiting in the meantime. The future is declared after redirect and
        // its destructor waits for the task, so the captured reference stays valid even when an
        // ASSERT leaves early.
        std::future<void> running = std::async(std::launch::async, [&] {
            if (redirect)
                service->handleOAuthCallback(redirect->state, redirect->code, redirect->error, SESSION);
            else
                service->startProxy(SESSION);
        });
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (requestsTo("GET", "/.well-known/openid-configuration").size() == seen &&
               std::chrono::steady_clock::now() < deadline)
            platform::Thread::sleepFor(20);
        // What follows shows something only while the step waits for the issuer.
        ASSERT_GT(requestsTo("GET", "/.well-known/openid-configuration").size(), seen)
            << step.name << ": the request never reached the issuer";
        EXPECT_EQ(service->status()["completed"], false) << step.name;
        if (step.choose) service->selectCapabilities(false, true);
        // A wait of zero only asks whether the step is still running. If it is, the status and the
        // choice have returned without waiting for it; had they waited, the step would be over by
        // now.
        EXPECT_EQ(running.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout)
            << step.name << ": the page waited for the issuer";
        // get() passes on the exception of the step and waits for its end, so the next round does
        // not start while this one is still using the service.
        EXPECT_ANY_THROW(running.get()) << step.name;  // the stalled exchange ends at its deadline
    }
}

// ---- Refresh ----

TEST_F(PellixSignInTest, ARefreshRotatesOrKeepsTheRefreshToken) {
    signIn();
    const State before = state();
    // The caller hands over the state it read, and the refresh uses it to notice when another one
    // got there first.
    service->refresh(before);
    const State rotated = state();
    EXPECT_NE(rotated.accessToken, before.accessToken);
    EXPECT_NE(rotated.refreshToken, before.refreshToken);
    // The sign-in also posted to the token endpoint, so the refresh is the last entry and not the
    // only one.
    const auto grant =
        common::util::parseForm(requestsTo("POST", "/oauth2/token").back().at("body").get<std::string>());
    EXPECT_EQ(common::util::firstParameter(grant, "grant_type"), "refresh_token");
    EXPECT_EQ(common::util::firstParameter(grant, "refresh_token"), before.refreshToken);

    // A second refresh with the old snapshot lost the race.
    EXPECT_EQ(failureOf<platform::IllegalStateException>([&] { service->refresh(before); }),
              "Refresh token changed; repeat the operation");
    // The losing refresh must leave the winner's tokens alone; storing anything from the old
    // snapshot would throw away the refresh token that is now in force.
    EXPECT_EQ(state().accessToken, rotated.accessToken);

    // An answer without a refresh token keeps the stored one; no expires_in gives 900 seconds.
    fake->control({{"refreshOmitsRefreshToken", true}, {"rotateRefresh", false}, {"tokenExpiresIn", nullptr}});
    // Passes the current snapshot; the older one would be refused, as just shown.
    service->refresh(rotated);
    EXPECT_EQ(state().refreshToken, rotated.refreshToken);
    // Only the refresh token is kept; the access token is still replaced by the new one.
    EXPECT_NE(state().accessToken, rotated.accessToken);
    EXPECT_EQ(state().accessTokenExpiresAt, clock.currentTimeMillis() / 1000 + 900);
}

TEST_F(PellixSignInTest, OnlyARefusedRefreshDropsTheTokens) {
    signIn();
    // Transient failures: the tokens stay for the next try.
    const std::vector<json> transient = {{{"status", 503}, {"body", {{"error", "unavailable"}}}},
                                         {{"status", 500}},
                                         {{"close", true}},
                                         {{"status", 200}, {"bodySize", 300'000}}};
    for (const json& reply : transient) {
        // Read anew for each reply, although the tokens should not have changed, so that a refresh
        // is not turned away as outdated and each round is judged by itself.
        const State before = state();
        script("POST /oauth2/token", {reply});
        // HTTP failures, broken connections and oversized replies can all be caught as
        // IOException, so one check does for the list.
        EXPECT_THROW(service->refresh(before), platform::IOException) << reply;
        EXPECT_EQ(state().refreshToken, before.refreshToken) << reply;
        EXPECT_EQ(state().accessToken, before.accessToken) << reply;
    }
    // A token endpoint that stalls past the limit.
    {
        const State before = state();
        script("POST /oauth2/token", {{{"status", 200}, {"body", json::object()}, {"delayMs", 9'000}}});
        // The refresh takes no time limit from its caller. That it times out here shows its own
        // limit to be shorter than the nine seconds of the delay.
        EXPECT_THROW(service->refresh(before), HttpTimeoutFailure);
        EXPECT_EQ(state().refreshToken, before.refreshToken);
    }
    // A definite refusal: the operator must sign in again.
    const State before = state();
    script("POST /oauth2/token", {{{"status", 400}, {"body", {{"error", "invalid_grant"}}}}});
    EXPECT_EQ(failureOf<NodeOnboardingService::HttpFailure>([&] { service->refresh(before); }),
              "Pellix request failed with HTTP 400");
    const State after = state();
    // The access token goes too, even though its own lifetime has not run out, so the installation
    // is plainly signed out and not half signed in.
    EXPECT_FALSE(after.accessToken || after.refreshToken || after.accessTokenExpiresAt);
    EXPECT_EQ(after.lastError, "Pellix reauthorisation is required");
    // The management request that needed the token fails and the page still says what to do.
    EXPECT_EQ(failureOf<platform::IllegalStateException>([&] { service->provisionForSignedInWorkspace("svc", {}); }),
              "Pellix login is required");
    // The failed request throws a message of its own, "Pellix login is required", but must not
    // write it over the stored one, which tells the operator what happened and what to do.
    EXPECT_EQ(state().lastError, "Pellix reauthorisation is required");
}

}  // namespace
}  // namespace mcpcov::nodeonboarding::test
