/*
 * Drives an OAuthServer fixture through the authorization code flow and checks status codes,
 * headers and bodies at each stage. The usual path is to register a client, send an authorize
 * request, take the transaction id from the consent page, decide on it with a password, read the
 * code from the redirect and exchange it for a token that the handler then accepts. Lifetimes are
 * tested by moving the server's own clock forward, so no test sleeps. Transactions and codes are
 * spent by use, so a test that needs two outcomes has to obtain two of them. The last test sends
 * the same approval from several threads at once.
 */
#include <gtest/gtest.h>

#include "mcp/oauth/OAuthFixture.h"
#include "platform/Files.h"

namespace mcp::oauth::test {
namespace {

class AuthorizationTest : public ::testing::Test {
protected:
    OAuthServer server_;
    // The initializer calls into server_, and members are initialized in declaration order, so
    // server_ has to stay declared above this one.
    std::string clientId_ = server_.registerClient();

    // Builds the default authorize request for clientId_ with a single parameter changed. Entries
    // called name are dropped first, then the new value is appended once. With nullopt nothing is
    // appended, so with("response_type", std::nullopt) gives a request lacking that parameter,
    // while with("redirect_uri", " ") sends it blank.
    FormParameters with(const std::string& name, const std::optional<std::string>& value) {
        FormParameters parameters = OAuthServer::authorizeParameters(clientId_);
        FormParameters out;
        for (auto& entry : parameters) {
            if (entry.first != name) out.push_back(entry);
        }
        if (value) out.emplace_back(name, *value);
        return out;
    }
};

TEST_F(AuthorizationTest, UnverifiedClientsAndRedirectsNeverRedirect) {
    struct Case {
        const char* name;
        // nullopt leaves the parameter out of the request, which is a different case from sending
        // it blank.
        std::optional<std::string> value;
        const char* body;
    };
    for (const Case& c :
         {Case{"client_id", std::nullopt, "invalid_request: Unknown client_id"},
          Case{"client_id", "unknown", "invalid_request: Unknown client_id"},
          Case{"redirect_uri", std::nullopt, "invalid_request: Unregistered redirect_uri"},
          Case{"redirect_uri", " ", "invalid_request: Unregistered redirect_uri"},
          Case{"redirect_uri", "http://127.0.0.1:40123/a b", "invalid_request: Unregistered redirect_uri"},
          Case{"redirect_uri", "http://127.0.0.1:40123/callback/", "invalid_request: Unregistered redirect_uri"},
          Case{"redirect_uri", "http://evil.example/callback", "invalid_request: Unregistered redirect_uri"}}) {
        FormParameters parameters = with(c.name, c.value);
        // Everything else wrong too: the client checks still answer first.
        parameters.emplace_back("response_type", "token");
        Reply reply = server_.authorize(parameters);
        // The request has not yet proved where it may be answered, so the error has to be shown
        // directly in plain text and not carried by a redirect.
        EXPECT_EQ(reply.status, 400) << c.name;
        EXPECT_EQ(reply.body, c.body);
        EXPECT_EQ(reply.header("Content-Type"), "text/plain;charset=UTF-8");
        // A Location header here would send the browser, with the state, to an address that no
        // registration vouches for.
        EXPECT_FALSE(reply.hasHeader("Location"));
    }
    // URI equality: the host's case does not matter.
    EXPECT_EQ(server_.authorize(with("redirect_uri", "HTTP://127.0.0.1:40123/callback")).status, 200);
}

TEST_F(AuthorizationTest, LaterErrorsRedirectWithTheState) {
    struct Case {
        const char* name;
        std::optional<std::string> value;
        const char* error;
    };
    // These lengths sit on both sides of the limits for a challenge: 42 is one too short, 43 and
    // 128 are the accepted ends, and 129 is one too long.
    std::string c42(42, 'a'), c43(43, 'a'), c128(128, 'a'), c129(129, 'a');
    // The cases built with substr(1) take 42 valid characters and add one bad one. The length is
    // thus an acceptable 43, and the refusal must come from the character alone.
    for (const Case& c :
         {Case{"response_type", std::nullopt, "unsupported_response_type"},
          Case{"response_type", "token", "unsupported_response_type"},
          Case{"code_challenge_method", std::nullopt, "invalid_request"},
          Case{"code_challenge_method", "s256", "invalid_request"},
          Case{"code_challenge_method", "plain", "invalid_request"},
          Case{"code_challenge", std::nullopt, "invalid_request"}, Case{"code_challenge", c42, "invalid_request"},
          Case{"code_challenge", c129, "invalid_request"},
          Case{"code_challenge", c43.substr(1) + "=", "invalid_request"},
          Case{"code_challenge", c43.substr(1) + "+", "invalid_request"},
          Case{"code_challenge", c43.substr(1) + ".", "invalid_request"},
          Case{"resource", "http://127.0.0.1:" + std::to_string(server_.port()) + "/other", "invalid_target"},
          Case{"resource", "https://elsewhere.example/mcp", "invalid_target"}}) {
        // The client id and redirect URI are valid in these cases, so the server may now report
        // errors to the client by redirect.
        Reply reply = server_.authorize(with(c.name, c.value));
        // This is an ASSERT because the checks below read the Location header, which would tell
        // nothing if there were no redirect.
        ASSERT_EQ(reply.status, 302) << c.name << "=" << c.value.value_or("<none>");
        std::string location = reply.header("Location");
        EXPECT_TRUE(location.starts_with(std::string(REDIRECT) + "?error=")) << location;
        EXPECT_EQ(locationParameter(location, "error"), c.error) << c.name << "=" << c.value.value_or("<none>");
        EXPECT_EQ(locationParameter(location, "state"), "st 1");
        // The line above compares the decoded value. This one looks at the raw URL, where the
        // space in "st 1" must be form-encoded as a plus sign.
        EXPECT_NE(location.find("state=st+1"), std::string::npos) << location;
        EXPECT_EQ(reply.header("Cache-Control"), "no-store");
    }
    // A missing response type wins over missing PKCE.
    FormParameters both = with("response_type", std::nullopt);
    // The prefix match removes code_challenge and code_challenge_method together, so the response
    // type and both PKCE parameters are absent at once.
    std::erase_if(both, [](const auto& p) { return p.first.starts_with("code_challenge"); });
    EXPECT_EQ(locationParameter(server_.authorize(both).header("Location"), "error"), "unsupported_response_type");
    // Accepted edges: 43 and 128 characters, a resource differing only in the host's case, an
    // unparsable resource (taken as absent).
    for (const Case& c : {Case{"code_challenge", c43, ""}, Case{"code_challenge", c128, ""},
                          Case{"resource", "HTTP://127.0.0.1:" + std::to_string(server_.port()) + "/mcp", ""},
                          Case{"resource", "not a uri", ""}}) {
        Reply reply = server_.authorize(with(c.name, c.value));
        // Dereferencing the value is fine in this loop because none of its cases uses nullopt. The
        // Location header is printed so that an unexpected error redirect shows its reason.
        EXPECT_EQ(reply.status, 200) << c.name << "=" << *c.value << " " << reply.header("Location");
    }
}

TEST_F(AuthorizationTest, RedirectsAppendToAnExistingQuery) {
    std::string withQuery = "http://127.0.0.1:40123/cb?x=1";
    std::string client = server_.registerClient(withQuery);
    FormParameters parameters = OAuthServer::authorizeParameters(client, withQuery);
    std::erase_if(parameters, [](const auto& p) { return p.first == "response_type"; });
    // The registered URI already has a question mark, so the error must be joined with an
    // ampersand. The result is "cb?x=1&error=...", which keeps the client's own x parameter
    // intact. The whole string is compared, so the order of the parameters matters too.
    EXPECT_EQ(server_.authorize(parameters).header("Location"),
              withQuery + "&error=unsupported_response_type&state=st+1");
}

TEST_F(AuthorizationTest, ConsentPageEscapesAndShowsWhoIsAsking) {
    // The client name holds markup, an ampersand and quotes, so each of these needs escaping on
    // the page. The redirect URI has mixed case and a port, to show which part of it reaches the
    // user.
    std::string client = server_.registerClient("https://Evil.Example:8443/cb", "<b>Trusted</b> & \"Co\"");
    FormParameters parameters = OAuthServer::authorizeParameters(client, "https://Evil.Example:8443/cb");
    parameters.emplace_back("scope", "");
    // Removes the default scope along with the empty one just added, so the request ends up with a
    // single scope entry.
    std::erase_if(parameters, [](const auto& p) { return p.first == "scope"; });
    // The extra spaces and the repeated mcp test how the list is split. The page must show
    // "files:<read>, mcp" in escaped form: no empty items, mcp once, and files ahead of it
    // although it was sent second.
    parameters.emplace_back("scope", " mcp  files:<read> mcp ");
    Reply page = server_.authorize(parameters);
    ASSERT_EQ(page.status, 200);
    EXPECT_EQ(page.header("Content-Type"), "text/html;charset=UTF-8");
    EXPECT_EQ(page.header("Cache-Control"), "no-store");
    // The policy blocks scripts and outside content, lets the form post to its own origin, and
    // forbids framing. Without the last part another site could lay its own page over the approval
    // button.
    EXPECT_EQ(page.header("Content-Security-Policy"),
              "default-src 'none'; style-src 'unsafe-inline'; form-action 'self'; frame-ancestors 'none'");
    EXPECT_NE(page.body.find("<strong id=\"client-name\">&lt;b&gt;Trusted&lt;/b&gt; &amp; &quot;Co&quot;</strong>"),
              std::string::npos)
        << page.body;
    EXPECT_EQ(page.body.find("<b>Trusted"), std::string::npos);
    // The host is shown as registered, in its original case and without the port 8443.
    EXPECT_NE(page.body.find("<strong id=\"redirect-host\">Evil.Example</strong>"), std::string::npos);
    EXPECT_NE(page.body.find("Requested access: <span id=\"scopes\">files:&lt;read&gt;, mcp</span>"), std::string::npos)
        << page.body;
    // On the first display no password has been tried, so there must be no error message.
    EXPECT_EQ(page.body.find("role=\"alert\""), std::string::npos);
    std::string id = OAuthServer::transactionIdOf(page);
    EXPECT_EQ(id.size(), 32u);
    // The form's target carries the transaction id in its query string, which is where the
    // callback tests below put it too.
    EXPECT_NE(page.body.find("action=\"" + server_.origin() + "/oauth/provider/callback?transaction_id=" + id + "\""),
              std::string::npos);
}

TEST_F(AuthorizationTest, BlankNamesAndNoScopesShowTheFallbacks) {
    std::string client = server_.registerClient(REDIRECT, " ");
    FormParameters parameters = OAuthServer::authorizeParameters(client);
    std::erase_if(parameters, [](const auto& p) { return p.first == "scope"; });
    Reply page = server_.authorize(parameters);
    // The registered blank name was stored as the fallback name.
    EXPECT_NE(page.body.find("<strong id=\"client-name\">MCP client</strong>"), std::string::npos);
    // With no scope requested, the page must still tell the user what is being granted instead of
    // showing an empty list.
    EXPECT_NE(page.body.find("<span id=\"scopes\">MCP server access</span>"), std::string::npos);
}

TEST_F(AuthorizationTest, PasswordOnlyFromThePostBody) {
    std::string id = server_.beginTransaction(clientId_);
    // In the query string the password does not count, not even on a POST.
    Reply viaQuery = server_.postForm(
        "/oauth/provider/callback?transaction_id=" + formEncode(id) + "&password=" + formEncode(PASSWORD),
        {{"decision", "allow"}});
    EXPECT_EQ(viaQuery.status, 200);
    // The right password was sent, but in the URL, where it could end up in browser history and
    // server logs. The server must treat it as missing and report it as incorrect.
    EXPECT_NE(viaQuery.body.find("The password is incorrect."), std::string::npos);
    Reply viaGet = server_.get("/oauth/provider/callback?transaction_id=" + formEncode(id) +
                               "&decision=allow&password=" + formEncode(PASSWORD));
    EXPECT_EQ(viaGet.status, 200);
    // Decision and password are both right here, yet a GET must not approve anything, so no
    // redirect with a code may appear.
    EXPECT_FALSE(viaGet.hasHeader("Location"));
    // A plain reload of the form's target shows the form without an error.
    EXPECT_EQ(viaGet.body.find("role=\"alert\""), std::string::npos);
    // Still pending: the right POST approves it.
    EXPECT_EQ(server_.decide(id, "allow").status, 302);
}

TEST_F(AuthorizationTest, WrongPasswordsShowTheFormAndAreRateLimited) {
    std::string id = server_.beginTransaction(clientId_);
    // The first attempt passes no password and the rest pass a wrong one. The lockout after the
    // loop shows that a missing password counts as a failure as well, since otherwise the total
    // would stay one short of MAX_FAILURES. The attempt that reaches the limit still gets the
    // ordinary form.
    for (int i = 0; i < FormOAuthAuthorizationProvider::MAX_FAILURES; ++i) {
        Reply wrong = server_.decide(id, "allow", i == 0 ? std::nullopt : std::optional<std::string>("guess"));
        ASSERT_EQ(wrong.status, 200);
        EXPECT_NE(wrong.body.find("<p role=\"alert\" class=\"error\">The password is incorrect.</p>"),
                  std::string::npos);
    }
    // Even the right password is refused while the address is locked out.
    Reply locked = server_.decide(id, "allow");
    EXPECT_EQ(locked.status, 429);
    EXPECT_EQ(locked.header("Retry-After"), "60");
    EXPECT_NE(locked.body.find("Too many incorrect passwords"), std::string::npos);
    // Rejecting needs no password and is not limited.
    server_.clock().advance(FormOAuthAuthorizationProvider::FAILURE_WINDOW_MILLIS - 1);
    // One millisecond before the window ends the address is still locked out.
    EXPECT_EQ(server_.decide(id, "allow").status, 429);
    // This last millisecond completes the window. The refused attempts in between must not have
    // extended it, and the transaction must have outlived the lockout, or the approval below would
    // fail.
    server_.clock().advance(1);
    Reply allowed = server_.decide(id, "allow");
    EXPECT_EQ(allowed.status, 302);
}

TEST_F(AuthorizationTest, ARightPasswordWithoutADecisionShowsTheFormAgain) {
    std::string id = server_.beginTransaction(clientId_);
    // The password is right but the decision is neither allow nor reject. The form comes back
    // without an alert, and the transaction stays pending, as the next request on the same id
    // shows.
    Reply page = server_.decide(id, "maybe");
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.body.find("role=\"alert\""), std::string::npos);
    EXPECT_EQ(server_.decide(id, "Allow").status, 200);  // decisions are case-sensitive
}

TEST_F(AuthorizationTest, ApprovalRedirectsWithACodeAndEndsTheTransaction) {
    std::string id = server_.beginTransaction(clientId_);
    Reply approved = server_.decide(id, "allow");
    ASSERT_EQ(approved.status, 302);
    std::string location = approved.header("Location");
    EXPECT_TRUE(location.starts_with(std::string(REDIRECT) + "?code=")) << location;
    EXPECT_EQ(locationParameter(location, "code").size(), 43u);
    EXPECT_EQ(locationParameter(location, "state"), "st 1");
    EXPECT_EQ(approved.header("Access-Control-Allow-Origin"), "*");
    // The transaction is gone.
    Reply again = server_.decide(id, "allow");
    // Approval removes the transaction, so submitting the form twice cannot produce a second code.
    EXPECT_EQ(again.status, 400);
    EXPECT_EQ(again.body, "invalid_request: Authorization request expired");
}

TEST_F(AuthorizationTest, RejectionRedirectsWithAccessDenied) {
    std::string id = server_.beginTransaction(clientId_);
    // No password is passed: turning a request down grants nothing, so it works without one.
    Reply denied = server_.decide(id, "reject", std::nullopt);
    ASSERT_EQ(denied.status, 302);
    EXPECT_EQ(denied.header("Location"),
              std::string(REDIRECT) +
                  "?error=access_denied&error_description=The+user+rejected+the+authorization+request&state=st+1");
    // A rejection is final. The same transaction cannot be approved afterwards, even with the
    // right password.
    EXPECT_EQ(server_.decide(id, "allow").body, "invalid_request: Authorization request expired");
}

TEST_F(AuthorizationTest, CallbackErrors) {
    Reply missing = server_.postForm("/oauth/provider/callback", {{"decision", "allow"}});
    EXPECT_EQ(missing.status, 400);
    EXPECT_EQ(missing.body, "invalid_request: Missing authorization transaction");
    // An id that was never issued gets the same answer as an expired one, so the reply does not
    // reveal which it was.
    EXPECT_EQ(server_.decide("never-issued", "allow").body, "invalid_request: Authorization request expired");
}

TEST_F(AuthorizationTest, PendingTransactionsExpireAfterTenMinutes) {
    // Two transactions are needed because approving the first one, at the edge of its lifetime,
    // uses it up.
    std::string live = server_.beginTransaction(clientId_);
    std::string expiring = server_.beginTransaction(clientId_);
    server_.clock().advance(McpOAuthHandler::TRANSACTION_TTL_MILLIS);
    // Exactly at the expiry it is still live.
    EXPECT_EQ(server_.decide(live, "allow").status, 302);
    // The limit is inclusive, so time has to move past it before the second transaction is
    // refused.
    server_.clock().advance(1000);
    Reply late = server_.decide(expiring, "allow");
    EXPECT_EQ(late.status, 400);
    EXPECT_EQ(late.body, "invalid_request: Authorization request expired");
}

// The token endpoint -------------------------------------------------------------------------

class TokenTest : public ::testing::Test {
protected:
    OAuthServer server_;
};

TEST_F(TokenTest, ExchangesACodeOnceForAnExpiringToken) {
    std::string clientId;
    // obtainCode goes through consent and writes the id of the client that owns the code into
    // clientId. The exchange must present that same id.
    std::string code = server_.obtainCode(&clientId);
    Reply reply = server_.exchange(code, clientId);
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.header("Cache-Control"), "no-store");
    EXPECT_EQ(reply.header("Pragma"), "no-cache");
    Json answer = reply.json();
    std::string token = answer["access_token"];
    EXPECT_EQ(token.size(), 43u);
    // The whole object is compared, so an additional field in the answer would fail the test just
    // as a missing one would.
    EXPECT_EQ(answer,
              Json({{"access_token", token}, {"token_type", "Bearer"}, {"expires_in", 3600}, {"scope", "mcp"}}));
    EXPECT_TRUE(server_.handler().acceptsAccessToken(token));
    // The second call is deliberate: unlike a code, a token is not used up when it is presented.
    EXPECT_TRUE(server_.handler().acceptsAccessToken(token));
    EXPECT_FALSE(server_.handler().acceptsAccessToken(std::string("never-issued")));
    EXPECT_FALSE(server_.handler().acceptsAccessToken(std::nullopt));

    // The 3600 seconds promised in expires_in are 3,600,000 ms. The token is still good at exactly
    // that age and is refused one millisecond later.
    server_.clock().advance(3600 * 1000);
    EXPECT_TRUE(server_.handler().acceptsAccessToken(token));
    server_.clock().advance(1);
    EXPECT_FALSE(server_.handler().acceptsAccessToken(token));
}

// A client that obtained a token is marked used, in the file too, and never expires as unused.
TEST_F(TokenTest, AClientThatObtainedATokenOutlivesTheUnusedRegistrationTime) {
    std::string clientId;
    std::string code = server_.obtainCode(&clientId);
    // This client never exchanges a code, so it serves as the contrast both in the stored file and
    // when the registration time runs out.
    std::string unused = server_.registerClient();
    ASSERT_EQ(server_.exchange(code, clientId).status, 200);
    Json stored = Json::parse(platform::readFile(server_.stateDirectory() / "oauth-clients.json"));
    for (const Json& entry : stored)
        EXPECT_EQ(entry["authorized"], entry["client_id"] == clientId) << entry.dump();
    // Advancing by exactly the lifetime is already enough to drop the unused client. Transactions,
    // codes and tokens differ here, as they are still accepted at their limit.
    server_.clock().advance(McpOAuthHandler::UNUSED_REGISTRATION_TTL_MILLIS);
    EXPECT_EQ(server_.authorize(OAuthServer::authorizeParameters(clientId)).status, 200);
    EXPECT_EQ(server_.authorize(OAuthServer::authorizeParameters(unused)).body, "invalid_request: Unknown client_id");
}

TEST_F(TokenTest, AReplayedCodeIsRefusedAndRevokesItsToken) {
    std::string clientId;
    std::string code = server_.obtainCode(&clientId);
    std::string token = server_.exchange(code, clientId).json()["access_token"];
    ASSERT_TRUE(server_.handler().acceptsAccessToken(token));
    Reply replay = server_.exchange(code, clientId);
    EXPECT_EQ(replay.status, 400);
    EXPECT_EQ(replay.json(),
              Json({{"error", "invalid_grant"}, {"error_description", "Authorization code is invalid or expired"}}));
    // A code presented twice may have leaked, so the token from the first exchange is withdrawn
    // too. For this the server has to remember a used code and the token it gave.
    EXPECT_FALSE(server_.handler().acceptsAccessToken(token));
}

TEST_F(TokenTest, AnswersTheErrorTable) {
    std::string clientId;
    // Two cases of the first loop carry this real code but fail on the grant type. They must not
    // spend it, because the last request of the test redeems it.
    std::string code = server_.obtainCode(&clientId);
    struct Case {
        FormParameters form;
        const char* error;
        const char* description;
    };
    const char* VALIDATION = "Authorization code validation failed";
    for (const Case& c :
         {Case{{{"grant_type", "refresh_token"}, {"code", code}},
               "unsupported_grant_type",
               "Only authorization_code is supported"},
          Case{{{"code", code}}, "unsupported_grant_type", "Only authorization_code is supported"},
          Case{{{"grant_type", "authorization_code"}}, "invalid_grant", "Authorization code is required"},
          Case{{{"grant_type", "authorization_code"}, {"code", "  "}},
               "invalid_grant",
               "Authorization code is required"},
          Case{{{"grant_type", "authorization_code"}, {"code", "never-issued"}},
               "invalid_grant",
               "Authorization code is invalid or expired"}}) {
        Reply reply = server_.postForm("/oauth/token", c.form);
        EXPECT_EQ(reply.status, 400);
        EXPECT_EQ(reply.json(), Json({{"error", c.error}, {"error_description", c.description}}));
    }
    // Each mismatch spends a fresh code and answers the same description.
    std::string longVerifier(129, 'a');
    // Each entry changes one value of the exchange. The cases include a redirect URI that differs
    // in the path's case, a verifier one character over 128, and one with characters that a
    // verifier may not contain.
    for (const FormParameters& extra :
         {FormParameters{{"client_id", "other"}}, FormParameters{{"redirect_uri", std::string(REDIRECT) + "/"}},
          FormParameters{{"redirect_uri", "http://127.0.0.1:40123/CALLBACK"}},
          FormParameters{{"code_verifier", std::string(VERIFIER) + "x"}},
          FormParameters{{"code_verifier", longVerifier}}, FormParameters{{"code_verifier", "a+b/c"}}}) {
        // A failed validation spends the code, so each case needs a new one along with its client
        // id.
        std::string id;
        std::string fresh = server_.obtainCode(&id);
        Reply reply = server_.exchange(fresh, id, extra);
        EXPECT_EQ(reply.status, 400) << extra[0].first << "=" << extra[0].second;
        // The shared description keeps the caller from learning which of the values was wrong.
        EXPECT_EQ(reply.json()["error_description"], VALIDATION) << extra[0].first << "=" << extra[0].second;
        // The code is spent now, even with the right values.
        EXPECT_EQ(server_.exchange(fresh, id).json()["error_description"], "Authorization code is invalid or expired");
    }
    // Parameters may come in the query string too.
    Reply viaQuery = server_.postForm("/oauth/token?grant_type=authorization_code&code=" + formEncode(code) +
                                          "&client_id=" + formEncode(clientId) +
                                          "&redirect_uri=" + formEncode(REDIRECT) + "&code_verifier=" + VERIFIER,
                                      {});
    // Success here also confirms that the earlier grant type errors left the code unspent.
    EXPECT_EQ(viaQuery.status, 200) << viaQuery.body;
}

TEST_F(TokenTest, VerifiesPkceS256) {
    // A verifier shorter than 43 characters passes when its S256 value is the challenge.
    std::string clientId = server_.registerClient();
    FormParameters parameters = OAuthServer::authorizeParameters(clientId);
    // The entries are bound by reference, so the assignment changes the request itself and not a
    // copy.
    for (auto& [name, value] : parameters) {
        if (name == "code_challenge") value = "Nb9gqlOcQmdgooA-8xjf8IPMQhWeyujCph4yzdaXdH0";  // S256("short-verifier")
    }
    // The consent steps are written out because the code must be tied to the challenge set above,
    // which the other tests do not use.
    std::string id = OAuthServer::transactionIdOf(server_.authorize(parameters));
    std::string code = locationParameter(server_.decide(id, "allow").header("Location"), "code");
    // The verifier has 14 characters. The lower limit of 43 applies to the challenge in the
    // authorize request, while here it is the hash that has to match.
    EXPECT_EQ(server_.exchange(code, clientId, {}, "short-verifier").status, 200);
}

TEST_F(TokenTest, CodesExpireAfterTwoMinutes) {
    std::string onTimeClient, lateClient;
    // One code is redeemed exactly at the limit and the other after it. A single code could not
    // serve for both, as the first exchange spends it.
    std::string onTime = server_.obtainCode(&onTimeClient);
    std::string late = server_.obtainCode(&lateClient);
    server_.clock().advance(McpOAuthHandler::CODE_TTL_MILLIS);
    EXPECT_EQ(server_.exchange(onTime, onTimeClient).status, 200);
    server_.clock().advance(1000);
    Reply reply = server_.exchange(late, lateClient);
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.json()["error_description"], "Authorization code is invalid or expired");
}

TEST_F(TokenTest, TheResourceIsBoundToTheCode) {
    std::string clientId;
    std::string code = server_.obtainCode(&clientId);
    Reply other = server_.exchange(code, clientId, {{"resource", "https://elsewhere.example/mcp"}});
    EXPECT_EQ(other.status, 400);
    // A wrong resource has its own error code and is not reported as a failed validation of the
    // code.
    EXPECT_EQ(other.json()["error"], "invalid_target");

    // The second half starts from a new code, so the refused attempt above cannot affect it.
    std::string again = server_.obtainCode(&clientId);
    Reply same = server_.exchange(again, clientId, {{"resource", server_.origin() + "/mcp"}});
    EXPECT_EQ(same.status, 200) << same.body;
}

TEST(TokenBindingTest, TokensAreAcceptedOnlyForTheirOwnEndpoint) {
    ServerOptions options;
    options.issuer = "http://127.0.0.1:1";  // the issuer only names the resource here
    OAuthServer server(options);
    std::string clientId;
    std::string code = server.obtainCode(&clientId);
    std::string token = server.exchange(code, clientId).json()["access_token"];
    EXPECT_TRUE(server.handler().acceptsAccessToken(token));

    // The same token table cannot be reached from another handler, and a handler whose
    // resource differs from the token's refuses it: a fresh handler over a different endpoint.
    ServerOptions otherOptions;
    otherOptions.endpoint = "/other";
    OAuthServer other(otherOptions);
    EXPECT_FALSE(other.handler().acceptsAccessToken(token));
}

TEST(TokenSweepTest, ExpiredEntriesArePurgedWithoutBeingPresented) {
    OAuthSettings settings = unlimitedRegistrations();
    // The short token life of 60 seconds lets one clock step below outlast the token as well as
    // the codes and the transaction.
    settings.accessTokenTtlSeconds = 60;
    ServerOptions options;
    options.settings = settings;
    OAuthServer server(options);
    std::string clientId;
    std::string code = server.obtainCode(&clientId);
    std::string token = server.exchange(code, clientId).json()["access_token"];
    // This transaction is left undecided and the code obtained next is never redeemed, so the
    // tables hold entries that no later request will use up.
    server.beginTransaction(clientId);
    server.obtainCode(&clientId);
    // Well past every lifetime, any request sweeps the tables; presenting the old token then
    // finds nothing, and its code's replay record is gone too.
    // One transaction, one unused code, one used code's replay record, one token.
    EXPECT_EQ(server.handler().retainedEntryCount(), 4u);
    // This is 660,000 ms, eleven times the token's life.
    server.clock().advance(11 * 60 * 1000);
    // The token given here is arbitrary. The call matters for the sweep it sets off, so it has to
    // come before the count is read.
    EXPECT_FALSE(server.handler().acceptsAccessToken(std::string("anything")));
    EXPECT_EQ(server.handler().retainedEntryCount(), 0u);
    EXPECT_FALSE(server.handler().acceptsAccessToken(token));
    Reply stale = server.exchange(code, clientId);
    EXPECT_EQ(stale.json()["error_description"], "Authorization code is invalid or expired");
}

}  // namespace
}  // namespace mcp::oauth::test

namespace mcp::oauth::test {
namespace {

TEST(ConcurrentApprovalTest, OneTransactionGivesExactlyOneCode) {
    OAuthServer server;
    std::string clientId = server.registerClient();
    // Each round races on a new transaction, which gives the threads several chances to collide.
    for (int round = 0; round < 5; ++round) {
        std::string id = server.beginTransaction(clientId);
        std::vector<std::thread> threads;
        // The vector gets its full size before any thread starts, and each thread writes to its
        // own element, so no lock is needed. Growing it while the threads run would move the
        // elements from under them. The index is captured by value because the loop goes on
        // changing its own copy.
        std::vector<Reply> replies(6);
        for (std::size_t i = 0; i < replies.size(); ++i)
            threads.emplace_back([&, i] { replies[i] = server.decide(id, "allow"); });
        // The replies may be read only once all threads are joined, since joining is what makes
        // their writes visible here.
        for (auto& thread : threads)
            thread.join();
        int codes = 0;
        for (const Reply& reply : replies) {
            if (reply.status == 302) {
                ++codes;
            } else {
                // A losing request may find the transaction already claimed or already removed,
                // depending on timing, so both messages are accepted.
                EXPECT_EQ(reply.status, 400);
                EXPECT_TRUE(reply.body == "invalid_request: Authorization request is no longer pending" ||
                            reply.body == "invalid_request: Authorization request expired")
                    << reply.body;
            }
        }
        // More than one redirect would mean that two threads claimed the same transaction, and
        // none would mean that the approval was lost.
        EXPECT_EQ(codes, 1);
    }
}

}  // namespace
}  // namespace mcp::oauth::test
