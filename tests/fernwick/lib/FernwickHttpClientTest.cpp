/*
 * Runs FernwickHttpClient against FakeFernwick, a scripted local server, and checks both the
 * requests it sends and how replies become results or exceptions. The fixture shares one server
 * across its suite, and SetUp restores the server's script and empties its request log before each
 * test. A test typically sets a reply with control(), makes its calls and then reads the log with
 * requests(). Depending on the call, an error status comes back as an ordinary result or as
 * FernwickApiException, while transport failures and unreadable replies are expected as
 * platform::IOException. The URL, encoding and exception-text tests need no server, and the
 * address-judge test starts one of its own.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/util/Base64.h"
#include "fernwick/lib/FernwickApiException.h"
#include "fernwick/lib/FernwickHttpClient.h"
#include "platform/Environment.h"
#include "platform/Errors.h"
#include "support/FakeFernwick.h"
#include "support/ScopedEnvironment.h"
#include "support/SshdPeer.h"
#include "support/TempDir.h"

namespace fernwick::lib {
namespace {

using test_support::ScopedEnvironment;

using test_support::FakeFernwick;
using FakeJson = nlohmann::json;

// Written out already encoded, each ':' as %3A, so that the expected body does not depend on the
// formEncode being tested.
constexpr const char* DEVICE_CODE_GRANT = "urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Adevice_code";

// A proof-shaped text the fake decodes without checking: its header's jwk names `kid`, which the
// fake takes as the id of the device the poll registers.
std::string unsignedProofFor(const std::string& kid) {
    // Encodes a segment as base64url: '+' and '/' from the standard alphabet become '-' and '_',
    // and the '=' padding is dropped.
    auto part = [](const std::string& json) {
        std::string text = common::util::Base64::encodeBytes(std::vector<std::uint8_t>(json.begin(), json.end()), true);
        for (char& c : text)
            c = c == '+' ? '-' : c == '/' ? '_' : c;
        while (!text.empty() && text.back() == '=')
            text.pop_back();
        return text;
    };
    // The kid is pasted in without JSON escaping, so it must not contain quotes or backslashes.
    // The third segment is a fixed text, not a signature.
    return part(R"({"typ":"dpop+jwt","alg":"ES256","jwk":{"kty":"EC","kid":")" + kid + R"("}})") + "." +
           part(R"({"htm":"POST"})") + ".c2ln";
}

// Every header of a recorded request except the two curl adds on its own (Host, and
// Content-Length with a body), names with their case as sent.
std::map<std::string, std::string> headersOf(const FakeJson& request) {
    // Comparing the whole map makes an unexpected extra header fail a test just as a missing one
    // does. The map sorts by name, so the order of sending is not checked.
    std::map<std::string, std::string> headers;
    for (const auto& [name, value] : request.at("headers").items())
        if (name != "Host" && name != "Content-Length") headers[name] = value.get<std::string>();
    return headers;
}

// Runs the call and hands back a copy of its exception for inspection. Any other exception type
// passes through, and a call that succeeds ends in the runtime_error below, so neither can be
// mistaken for the expected failure.
template <typename Call>
FernwickApiException apiFailureOf(Call call) {
    try {
        call();
    } catch (const FernwickApiException& e) {
        return e;
    }
    throw std::runtime_error("no FernwickApiException");
}

class FernwickHttpClientTest : public ::testing::Test {
protected:
    // googletest calls this before it constructs the first fixture object, which the member
    // initialisers that read server_ rely on.
    static void SetUpTestSuite() { server_ = std::make_unique<FakeFernwick>(); }
    static void TearDownTestSuite() { server_.reset(); }

    // The server outlives each test, so anything a test changed, such as "down" or a canned reply,
    // would carry over without this reset. The nulls remove canned replies. Under "*", a device
    // code without a script of its own gets authorization_pending on its first poll and tokens on
    // its second.
    void SetUp() override {
        // Literal proofs stand in for signed ones: these tests look at requests, not at DPoP.
        server_->control({{"requireDpop", false},
                          {"signReply", nullptr},
                          {"refreshReply", nullptr},
                          {"revokeStatus", nullptr},
                          {"tokenExpiresIn", 3600},
                          {"down", false},
                          {"deviceScript",
                           {{"*", FakeJson::array({{{"status", 400}, {"body", {{"error", "authorization_pending"}}}},
                                                   {{"success", true}}})}}},
                          {"clearRequests", true}});
    }

    FakeFernwick& server() const { return *server_; }
    // The false keeps certificate checking on, so these clients trust the server only through the
    // CA file named in caFile_.
    FernwickHttpClient client() const { return FernwickHttpClient(server_->url(), false); }
    FakeJson requests() const { return server_->requests(); }
    // A wrong count is recorded without stopping the test. With an empty log the caller gets an
    // empty object, whose at() then throws.
    FakeJson onlyRequest() const {
        FakeJson all = requests();
        EXPECT_EQ(all.size(), 1u) << all.dump(2);
        return all.empty() ? FakeJson::object() : all.back();
    }

    // Registers a device through the device flow and answers its access token.
    std::string accessTokenFor(const std::string& kid) const {
        auto fernwick = client();
        const std::string deviceCode =
            fernwick.deviceAuthorize("client", "ssh", std::nullopt).at("device_code").get<std::string>();
        // A script for this one code takes the place of the "*" entry, so the first poll already
        // succeeds.
        server_->control({{"deviceScript", {{deviceCode, FakeJson::array({{{"success", true}}})}}}});
        Json tokens = fernwick.pollToken("client", deviceCode, unsignedProofFor(kid));
        // Forgets the two requests made here, so that a test counts only its own. Call this helper
        // before the requests under test, or their records are lost too.
        server_->control({{"clearRequests", true}});
        return tokens.at("access_token").get<std::string>();
    }

    // These members are set up before SetUp and the test body run, so both variables are in place
    // by the time client() builds anything.
    ScopedEnvironment caFile_{std::string(FernwickHttpClient::CA_FILE_ENV), server_->caFile()};
    ScopedEnvironment insecure_{std::string(FernwickHttpClient::ALLOW_INSECURE_TLS_ENV), std::nullopt};
    static std::unique_ptr<FakeFernwick> server_;
};

std::unique_ptr<FakeFernwick> FernwickHttpClientTest::server_;

TEST(FernwickHttpClientUrlTest, BuildsEndpointUrlsOnTheBaseWithoutOneTrailingSlash) {
    FernwickHttpClient client("https://fernwick.test:8443/", false);
    EXPECT_EQ(client.baseUrl(), "https://fernwick.test:8443");
    EXPECT_EQ(client.tokenEndpointUrl(), "https://fernwick.test:8443/oauth2/token");
    EXPECT_EQ(client.signEndpointUrl(), "https://fernwick.test:8443/api/v1/ssh/sign");
    EXPECT_EQ(client.connectionAssessmentEndpointUrl(), "https://fernwick.test:8443/api/v1/connections/assess");
    EXPECT_EQ(FernwickHttpClient("https://h//", false).tokenEndpointUrl(), "https://h//oauth2/token");
}

TEST(FernwickHttpClientUrlTest, PutsTheDeviceIdIntoOneEscapedPathSegment) {
    FernwickHttpClient client("https://h", false);
    // Letters, digits and "-._~" stay as they are; every other byte becomes '%' and two upper-case
    // hex digits, so the two-byte é gives %C3%A9. A space is %20 here, whereas form encoding
    // writes '+'.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"6f1c2a7e-9d4b-4c1a-8f3e-2b5d7a9c0e11", "6f1c2a7e-9d4b-4c1a-8f3e-2b5d7a9c0e11"},
        {"a/b?c#d", "a%2Fb%3Fc%23d"},
        {"..x", "..x"},
        {"~_.-", "~_.-"},
        {"a b+%", "a%20b%2B%25"},
        {"\xc3\xa9", "%C3%A9"},
    };
    for (const auto& [id, segment] : cases)
        EXPECT_EQ(client.revokeDeviceUrl(id), "https://h/api/v1/devices/" + segment) << id;
    // An empty id would leave the URL without a device, and "." or ".." as a whole segment is
    // removed when a URL is normalised, which would aim the request at a parent path. "..x" above
    // is an ordinary name and passes.
    for (const char* id : {"", ".", ".."})
        EXPECT_THROW((void)client.revokeDeviceUrl(id), platform::IllegalArgumentException) << '"' << id << '"';
}

TEST(FernwickHttpClientUrlTest, FormEncodesByTheHtmlFormRules) {
    // Form rules differ from path rules in three places: a space becomes '+', '*' stays and '~' is
    // escaped. A real '+' must therefore become %2B, or it would be read back as a space.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"urn:ietf:params", "urn%3Aietf%3Aparams"},
        {"openid ssh", "openid+ssh"},
        {"Az09.-*_", "Az09.-*_"},
        {"~!'()", "%7E%21%27%28%29"},
        {"a+b&c=d/e", "a%2Bb%26c%3Dd%2Fe"},
        {"\xc3\xa9\n", "%C3%A9%0A"},
        {"", ""},
    };
    for (const auto& [value, encoded] : cases)
        EXPECT_EQ(FernwickHttpClient::formEncode(value), encoded) << value;
}

TEST(FernwickHttpClientUrlTest, InsecureTlsIsAllowedOnlyByTrue) {
    // Only the word "true", in any case, switches the check off. Common alternatives such as "1"
    // and "yes" leave it on, so a misunderstood setting errs on the strict side.
    const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
        {std::nullopt, false}, {"", false},    {"false", false}, {"1", false},
        {"yes", false},        {"true", true}, {"TRUE", true},   {"True", true},
    };
    for (const auto& [value, allowed] : cases) {
        ScopedEnvironment env(std::string(FernwickHttpClient::ALLOW_INSECURE_TLS_ENV), value);
        EXPECT_EQ(FernwickHttpClient::insecureTlsAllowed(), allowed) << value.value_or("(unset)");
    }
}

TEST_F(FernwickHttpClientTest, DeviceAuthorizationSendsTheFormWithoutBlankDeviceName) {
    Json reply = client().deviceAuthorize("tolvane cli", "openid ssh", std::string("my laptop"));
    EXPECT_TRUE(reply.at("device_code").is_string());
    EXPECT_EQ(reply.at("expires_in"), 600);

    // A blank name and an absent one must give the same body, with no device_name field, rather
    // than an empty one.
    client().deviceAuthorize("tolvane", "ssh", std::string("  "));
    client().deviceAuthorize("tolvane", "ssh", std::nullopt);
    FakeJson all = requests();
    // Stops on a wrong count, because indexing a non-const JSON array past its end adds null
    // elements instead of failing.
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].at("method"), "POST");
    EXPECT_EQ(all[0].at("path"), "/oauth2/device_authorization");
    EXPECT_EQ(all[0].at("body"), "client_id=tolvane+cli&scope=openid+ssh&device_name=my+laptop");
    // No Authorization or DPoP header is expected, as this step comes before any token or proof.
    EXPECT_EQ(headersOf(all[0]),
              (std::map<std::string, std::string>{{"Content-Type", "application/x-www-form-urlencoded"}}));
    EXPECT_EQ(all[1].at("body"), "client_id=tolvane&scope=ssh");
    EXPECT_EQ(all[2].at("body"), "client_id=tolvane&scope=ssh");
}

TEST_F(FernwickHttpClientTest, DeviceAuthorizationFailureRaisesWithItsLabel) {
    auto failure = apiFailureOf([&] { client().deviceAuthorize("", "ssh", std::nullopt); });
    EXPECT_EQ(failure.status(), 400);
    EXPECT_STREQ(failure.what(), R"(Server returned 400 for device_authorization: {"error":"invalid_client"})");
}

TEST_F(FernwickHttpClientTest, TokenPollReturnsErrorRepliesAndThenTheTokens) {
    auto fernwick = client();
    const std::string deviceCode =
        fernwick.deviceAuthorize("client", "ssh", std::nullopt).at("device_code").get<std::string>();
    // The fake answers this poll with status 400, yet the reply is returned instead of thrown:
    // waiting for the user is a normal state of the device flow, and the caller needs the error
    // code to decide whether to poll again.
    Json pending = fernwick.pollToken("client", deviceCode, "proof-1");
    EXPECT_EQ(pending, Json({{"error", "authorization_pending"}}));
    Json tokens = fernwick.pollToken("client", deviceCode, "proof-2");
    EXPECT_EQ(tokens.at("token_type"), "DPoP");
    EXPECT_TRUE(tokens.at("access_token").is_string());
    EXPECT_TRUE(tokens.at("refresh_token").is_string());

    FakeJson all = requests();
    ASSERT_EQ(all.size(), 3u);
    // Request 0 is the device authorization, so the polls are 1 and 2, and the index doubles as
    // the number in the expected proof.
    for (int i : {1, 2}) {
        EXPECT_EQ(all[i].at("method"), "POST");
        EXPECT_EQ(all[i].at("path"), "/oauth2/token");
        EXPECT_EQ(all[i].at("body"), std::string("grant_type=") + DEVICE_CODE_GRANT +
                                         "&client_id=client&device_code=" + FernwickHttpClient::formEncode(deviceCode));
        EXPECT_EQ(headersOf(all[i]),
                  (std::map<std::string, std::string>{{"Content-Type", "application/x-www-form-urlencoded"},
                                                      {"DPoP", "proof-" + std::to_string(i)}}));
    }
}

// The failure names the operation and the byte, never the reply's text (a cut-off token reply
// would otherwise put part of a token in the message).
TEST_F(FernwickHttpClientTest, TokenPollFailsWithoutQuotingANonJsonBody) {
    auto fernwick = client();
    const std::string deviceCode =
        fernwick.deviceAuthorize("client", "ssh", std::nullopt).at("device_code").get<std::string>();
    server().control(
        {{"deviceScript", {{deviceCode, FakeJson::array({{{"status", 400}, {"body", "<html>secret-token"}}})}}}});
    try {
        fernwick.pollToken("client", deviceCode, "proof");
        FAIL() << "a non-JSON reply was read";
    } catch (const platform::IOException& e) {
        // The reply fails at its first byte, '<'. Its status of 400 does not turn it into an error
        // result, since there is no JSON to return.
        EXPECT_STREQ(e.what(), "The Fernwick server's token reply is not well-formed JSON (byte 1)");
    }
}

// Well-formed JSON that holds a number no double takes fails the same way, not with the JSON
// library's own exception, and quotes nothing of the reply.
TEST_F(FernwickHttpClientTest, TokenPollFailsOnANumberOutOfRange) {
    auto fernwick = client();
    const std::string deviceCode =
        fernwick.deviceAuthorize("client", "ssh", std::nullopt).at("device_code").get<std::string>();
    // 1e400 is valid JSON syntax but lies above the largest double, about 1.8e308.
    server().control(
        {{"deviceScript",
          {{deviceCode, FakeJson::array({{{"status", 200},
                                          {"body", R"({"access_token":"secret-token","expires_in":1e400})"}}})}}}});
    try {
        fernwick.pollToken("client", deviceCode, "proof");
        FAIL() << "an unreadable reply was read";
    } catch (const platform::IOException& e) {
        // 406 is nlohmann's own id for a number overflow, not an HTTP status.
        EXPECT_STREQ(e.what(), "The Fernwick server's token reply holds JSON this node cannot read (error 406)");
    }
}

TEST_F(FernwickHttpClientTest, RefreshSendsItsFormAndRaisesOnAnErrorReply) {
    auto failure = apiFailureOf([&] { client().refreshToken("unknown refresh/token", "proof"); });
    EXPECT_EQ(failure.status(), 400);
    EXPECT_STREQ(failure.what(), R"(Server returned 400 for refresh_token: {"error":"invalid_grant"})");
    // The body keeps the space after the colon as the server sent it, whereas the message above
    // shows the same JSON written out again without it.
    EXPECT_EQ(failure.body(), R"({"error": "invalid_grant"})");

    FakeJson request = onlyRequest();
    EXPECT_EQ(request.at("path"), "/oauth2/token");
    EXPECT_EQ(request.at("body"), "grant_type=refresh_token&refresh_token=unknown+refresh%2Ftoken");
    EXPECT_EQ(headersOf(request), (std::map<std::string, std::string>{
                                      {"Content-Type", "application/x-www-form-urlencoded"}, {"DPoP", "proof"}}));
}

TEST_F(FernwickHttpClientTest, RefreshReturnsTheRotatedTokens) {
    auto fernwick = client();
    const std::string deviceCode =
        fernwick.deviceAuthorize("client", "ssh", std::nullopt).at("device_code").get<std::string>();
    server().control({{"deviceScript", {{deviceCode, FakeJson::array({{{"success", true}}})}}}});
    // The device's script grants tokens on this first poll, which supplies a valid refresh token
    // to start from.
    const std::string refresh = fernwick.pollToken("client", deviceCode, "p1").at("refresh_token").get<std::string>();
    Json rotated = fernwick.refreshToken(refresh, "p2");
    EXPECT_NE(rotated.at("refresh_token").get<std::string>(), refresh);
    // A refresh token works once here: the first refresh replaced it, so using the old one again
    // gets an error reply. A caller has to store the new token before its next refresh.
    EXPECT_THROW(fernwick.refreshToken(refresh, "p3"), FernwickApiException);
}

TEST_F(FernwickHttpClientTest, ApiFailureMessageMasksTheBodysSecretsButKeepsTheBody) {
    // Covers the awkward places for a secret: inside an array, under a name in mixed case, and as
    // an object instead of a string, which is masked whole. The error fields and the count stay
    // readable.
    const std::string body =
        R"({"error":"invalid_grant","error_description":"expired","refresh_token":"rt-SECRET",)"
        R"("details":[{"device_code":"dc-SECRET","Access_Token":{"v":"at-SECRET"},"user_code":"UC-SECRET"}],)"
        R"("client_secret":"cs-SECRET","count":3})";
    // Sent as raw text, so the key order is the one written here.
    server().control({{"refreshReply", {{"status", 400}, {"body", body}}}});
    auto failure = apiFailureOf([&] { client().refreshToken("rt", "proof"); });
    EXPECT_STREQ(failure.what(),
                 R"(Server returned 400 for refresh_token: {"error":"invalid_grant","error_description":"expired",)"
                 R"("refresh_token":"***","details":[{"device_code":"***","Access_Token":"***","user_code":"***"}],)"
                 R"("client_secret":"***","count":3})");
    // body() still holds the secrets unmasked, so it is what() that belongs in a log, not body().
    EXPECT_EQ(FakeJson::parse(failure.body()), FakeJson::parse(body));
}

TEST(FernwickApiExceptionTest, SummarisesNonJsonAndEmptyBodies) {
    const std::string longBody = "<html>" + std::string(300, 'x') + "access_token=SECRET</html>";
    FernwickApiException cut(502, "sign", longBody);
    // The text is cut after 200 characters: 6 for "<html>" plus 194 of the 300 x's. The token at
    // the end falls beyond the cut.
    EXPECT_EQ(std::string(cut.what()), "Server returned 502 for sign: <html>" + std::string(194, 'x') + "...");
    EXPECT_EQ(cut.body(), longBody);
    // An empty body is shown as the word null, so the message does not end in a bare colon.
    EXPECT_STREQ(FernwickApiException(500, "sign", "").what(), "Server returned 500 for sign: null");
    // A cut never splits a character.
    FernwickApiException wide(500, "sign", std::string(199, 'a') + "\xc3\xa9\xc3\xa9");
    // The body is 199 letters followed by two é of two bytes each. Byte 200 falls inside the first
    // é, which is kept whole, and the second is dropped.
    EXPECT_EQ(std::string(wide.what()), "Server returned 500 for sign: " + std::string(199, 'a') + "\xc3\xa9...");
}

TEST_F(FernwickHttpClientTest, SignSendsItsJsonFieldsInOrderAndGetsACertificate) {
    const std::string token = accessTokenFor("device-sign");
    test_support::TempDir keys("fernwick-sign");
    // A real key pair is made because the fake issues a certificate for the public key it is sent.
    // The empty -N gives no passphrase, so ssh-keygen does not stop to ask for one.
    ASSERT_EQ(test_support::runShell("ssh-keygen -q -t ed25519 -N '' -f " +
                                     test_support::shellQuote((keys / "id").string()) + " >/dev/null 2>&1"),
              0);
    std::istringstream line(test_support::readTextFile(keys / "id.pub"));
    std::string type, blob;
    // A .pub line is type, key and comment; reading two words drops the comment, which is not to
    // be sent.
    line >> type >> blob;
    const std::string publicKey = type + " " + blob;

    Json reply =
        client().sign(token, "proof", publicKey, "root", "SHA256:abc", std::string(" "), std::string("ED25519"));
    // rfind with start position 0 can match only at the beginning, so a result of 0 means "starts
    // with".
    EXPECT_EQ(reply.at("certificate").get<std::string>().rfind("ssh-ed25519-cert-v01@openssh.com ", 0), 0u);
    client().sign(token, "proof", publicKey, "root", "SHA256:abc", std::string("Europe/Oslo"), std::nullopt);

    FakeJson all = requests();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].at("method"), "POST");
    EXPECT_EQ(all[0].at("path"), "/api/v1/ssh/sign");
    // The blank time zone of the first call leaves no field behind.
    EXPECT_EQ(all[0].at("body"),
              R"({"public_key":")" + publicKey +
                  R"(","principal":"root","server_fingerprint":"SHA256:abc","certificate_type":"ED25519"})");
    // The two optional fields differ when absent: a missing time zone is left out, while a missing
    // certificate type is sent as null.
    EXPECT_EQ(
        all[1].at("body"),
        R"({"public_key":")" + publicKey +
            R"(","principal":"root","server_fingerprint":"SHA256:abc","timezone":"Europe/Oslo","certificate_type":null})");
    EXPECT_EQ(headersOf(all[0]),
              (std::map<std::string, std::string>{
                  {"Content-Type", "application/json"}, {"Authorization", "DPoP " + token}, {"DPoP", "proof"}}));
}

TEST_F(FernwickHttpClientTest, SignFailureRaisesWithItsLabel) {
    auto failure = apiFailureOf(
        [&] { client().sign("not-a-token", "proof", "ssh-ed25519 AAAA", "root", "fp", std::nullopt, std::nullopt); });
    EXPECT_EQ(failure.status(), 401);
    EXPECT_STREQ(failure.what(), R"(Server returned 401 for sign: {"error":"invalid_token"})");
}

TEST_F(FernwickHttpClientTest, RedirectIsNotFollowed) {
    // The redirect carries a JSON body of its own, so the result shows which reply was read.
    server().control({{"signReply",
                       {{"status", 302},
                        {"body", {{"certificate", "from-the-redirect-reply"}}},
                        {"headers", {{"Location", server().url() + "/elsewhere"}}}}}});
    Json reply = client().sign("t", "proof", "ssh-ed25519 AAAA", "root", "fp", std::nullopt, std::nullopt);
    EXPECT_EQ(reply, Json({{"certificate", "from-the-redirect-reply"}}));
    // A single logged request proves that /elsewhere was never contacted. Following the redirect
    // could hand the token and proof to an address the caller did not choose.
    EXPECT_EQ(onlyRequest().at("path"), "/api/v1/ssh/sign");

    server().control({{"signReply", {{"status", 302}, {"body", "Moved"}, {"headers", {{"Location", "/elsewhere"}}}}}});
    // A 302 is not raised as an API failure, so its body is read like any other, and "Moved" is
    // not JSON.
    EXPECT_THROW(client().sign("t", "proof", "ssh-ed25519 AAAA", "root", "fp", std::nullopt, std::nullopt),
                 platform::IOException);
}

TEST_F(FernwickHttpClientTest, RevokeReturnsTheStatusWhateverItIs) {
    const std::string token = accessTokenFor("device-to-revoke");
    // Both tokens are fetched before the first revocation because accessTokenFor clears the log.
    // The second device's token serves the call made after the first device is revoked.
    const std::string otherToken = accessTokenFor("other");
    EXPECT_EQ(client().revokeDevice("device-to-revoke", token, "proof"), 204);
    EXPECT_EQ(client().revokeDevice("a/b?c", otherToken, "proof"), 404);
    // Even a server error is returned as a number, so the caller has to check the status: no
    // exception will signal a failed revocation.
    server().control({{"revokeStatus", 500}});
    EXPECT_EQ(client().revokeDevice("device", token, "proof"), 500);

    FakeJson all = requests();
    ASSERT_EQ(all.size(), 3u) << all.dump(2);
    EXPECT_EQ(all[0].at("method"), "DELETE");
    EXPECT_EQ(all[0].at("path"), "/api/v1/devices/device-to-revoke");
    EXPECT_EQ(all[0].at("body"), "");
    EXPECT_EQ(headersOf(all[0]),
              (std::map<std::string, std::string>{{"Authorization", "DPoP " + token}, {"DPoP", "proof"}}));
    // headersOf leaves Content-Length out, so its absence on a DELETE without a body needs a check
    // of its own.
    EXPECT_EQ(all[0].at("headers").count("Content-Length"), 0u);
    EXPECT_EQ(all[1].at("path"), "/api/v1/devices/a%2Fb%3Fc");
}

TEST_F(FernwickHttpClientTest, AssessmentSendsTypedJsonAndRaisesWithItsLabel) {
    const std::string token = accessTokenFor("device-assess");
    Json reply = client().assessConnection(token, "proof", "db.internal", 2222, "deploy", true, false, std::nullopt,
                                           true, false, true);
    EXPECT_EQ(reply, Json({{"decision", "allow"}}));
    client().assessConnection(token, "proof", "h", 22, "u", false, true, std::string("/home/u/.ssh/id"), false, true,
                              false);
    FakeJson all = requests();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].at("path"), "/api/v1/connections/assess");
    // The port and the flags must be JSON numbers and booleans, not strings, and an absent key
    // path is sent as null, not left out.
    EXPECT_EQ(all[0].at("body"),
              R"({"host":"db.internal","port":2222,"username":"deploy","passwordAuthentication":true,)"
              R"("keyboardInteractiveAuthentication":false,"privateKeyPath":null,"fernwickRequested":true,)"
              R"("fernwickUsed":false,"fallbackAuthentication":true})");
    EXPECT_EQ(FakeJson::parse(all[1].at("body").get<std::string>()).at("privateKeyPath"), "/home/u/.ssh/id");
    EXPECT_EQ(headersOf(all[0]),
              (std::map<std::string, std::string>{
                  {"Content-Type", "application/json"}, {"Authorization", "DPoP " + token}, {"DPoP", "proof"}}));

    auto failure = apiFailureOf([&] {
        client().assessConnection("bad", "proof", "h", 22, "u", false, false, std::nullopt, false, false, false);
    });
    EXPECT_STREQ(failure.what(), R"(Server returned 401 for connection-assessment: {"error":"invalid_token"})");
}

// A line break inside a value would end the header and start another one chosen by whoever
// supplied the value. Such values are refused, not stripped, and so is a NUL.
TEST_F(FernwickHttpClientTest, HeaderValuesCannotAddHeaders) {
    EXPECT_THROW(client().pollToken("client", "code", "proof\r\nX-Injected: 1"), platform::IllegalArgumentException);
    EXPECT_THROW(client().sign("token\nX-Injected: 1", "proof", "k", "root", "fp", std::nullopt, std::nullopt),
                 platform::IllegalArgumentException);
    // The length of 10 covers "proof", the NUL and "tail". Built from the literal alone, the
    // string would stop at the NUL and the case would test nothing.
    EXPECT_THROW(client().revokeDevice("device", "token", std::string("proof\0tail", 10)),
                 platform::IllegalArgumentException);
    // Refusal comes before any traffic, so the log is still empty.
    EXPECT_TRUE(requests().empty());
}

TEST_F(FernwickHttpClientTest, BaseWithTrailingSlashSendsToTheSameUrl) {
    FernwickHttpClient slashed(server().url() + "/", false);
    EXPECT_THROW(slashed.refreshToken("r", "proof"), FernwickApiException);
    EXPECT_EQ(onlyRequest().at("path"), "/oauth2/token");
}

TEST_F(FernwickHttpClientTest, UntrustedCertificateIsRefusedUnlessTheCaFileIsNamed) {
    // Takes the place of the fixture's caFile_ setting, leaving nothing that vouches for the
    // server's certificate.
    ScopedEnvironment noCaFile(std::string(FernwickHttpClient::CA_FILE_ENV), std::nullopt);
    try {
        client().deviceAuthorize("client", "ssh", std::nullopt);
        ADD_FAILURE() << "the self-signed certificate was accepted";
    } catch (const FernwickApiException&) {
        ADD_FAILURE() << "a reply came back";
    } catch (const platform::IOException& e) {
        EXPECT_NE(std::string(e.what()).find("certificate"), std::string::npos) << e.what();
    }
    // The TLS handshake fails before the HTTP request is written, so neither headers nor body
    // reached the server.
    EXPECT_TRUE(requests().empty());
}

TEST_F(FernwickHttpClientTest, IgnoringTlsTrustNeedsTheOperatorsConsent) {
    ScopedEnvironment noCaFile(std::string(FernwickHttpClient::CA_FILE_ENV), std::nullopt);
    try {
        // The constructor itself refuses, so no client that skips the check can exist without the
        // operator's setting.
        FernwickHttpClient refused(server().url(), true);
        ADD_FAILURE() << "constructed";
    } catch (const platform::IllegalStateException& e) {
        EXPECT_STREQ(e.what(),
                     "ignoreSslTrust is refused: the operator has not allowed unverified TLS (set "
                     "MCP_ALLOW_INSECURE_TLS=true)");
    }
    // Set only after the refusal has been checked; earlier, it would have allowed the first client
    // too.
    ScopedEnvironment allowed(std::string(FernwickHttpClient::ALLOW_INSECURE_TLS_ENV), "true");
    // No CA file names the server's certificate: only the skipped check lets it through.
    Json reply = FernwickHttpClient(server().url(), true).deviceAuthorize("client", "ssh", std::nullopt);
    EXPECT_TRUE(reply.contains("device_code"));
}

TEST_F(FernwickHttpClientTest, TransportFailuresAreIoErrorsWithoutSecrets) {
    const test_support::ClosedPort closed;
    FernwickHttpClient nobody(closed.url("https"), false);
    try {
        nobody.pollToken("client", "DEVICE-CODE-SECRET", "PROOF-SECRET");
        ADD_FAILURE() << "a closed port answered";
    } catch (const platform::IOException& e) {
        const std::string message = e.what();
        // The message has to say which endpoint failed, yet leave out the device code from the
        // body and the proof from the header. Both contain "SECRET", so one search covers them.
        EXPECT_NE(message.find("/oauth2/token"), std::string::npos) << message;
        EXPECT_EQ(message.find("SECRET"), std::string::npos) << message;
    }

    // The second kind of transport failure: the server is reached but gives no reply, so there is
    // no status to report.
    server().control({{"down", true}});
    try {
        client().sign("ACCESS-SECRET", "PROOF-SECRET", "k", "root", "fp", std::nullopt, std::nullopt);
        ADD_FAILURE() << "a dropped request answered";
    } catch (const FernwickApiException&) {
        ADD_FAILURE() << "a dropped request gave a status";
    } catch (const platform::IOException& e) {
        EXPECT_EQ(std::string(e.what()).find("SECRET"), std::string::npos) << e.what();
    }
}

TEST_F(FernwickHttpClientTest, OversizedReplyIsAnIoError) {
    // 1 << 20 is 1048576, the largest body accepted, so this one is too long by a single byte.
    server().control({{"signReply", {{"status", 200}, {"body", std::string((1 << 20) + 1, 'x')}}}});
    try {
        client().sign("t", "proof", "k", "root", "fp", std::nullopt, std::nullopt);
        ADD_FAILURE() << "the reply was read";
    } catch (const platform::IOException& e) {
        EXPECT_NE(std::string(e.what()).find("reply body larger than 1048576 bytes"), std::string::npos) << e.what();
    }
}

TEST_F(FernwickHttpClientTest, OnlyTheNamedLoopbackServerIsContacted) {
    // A proxy from the environment would see the tokens; the client goes to the server directly.
    const test_support::ClosedPort nothing;
    const std::string deadProxy = nothing.url();
    // The proxy address is a port where nothing listens, so a client that obeyed these variables
    // could not connect. NO_PROXY is unset in both spellings, since an exemption for local
    // addresses would let such a client pass.
    ScopedEnvironment https("https_proxy", deadProxy), httpsUpper("HTTPS_PROXY", deadProxy),
        all("ALL_PROXY", deadProxy), noProxy("NO_PROXY", std::nullopt), noProxyLower("no_proxy", std::nullopt);
    EXPECT_TRUE(client().deviceAuthorize("client", "ssh", std::nullopt).contains("device_code"));

    // A base that is no http or https URL with a host is refused before anything is sent.
    const std::string port = std::to_string(server().port());
    // In order: a scheme that is not HTTP, no host at all, a port without a host, a user without a
    // host, and no scheme.
    for (const std::string& base : {"ftp://127.0.0.1:" + port, std::string("https:///"), "https://:" + port,
                                    "https://user@:" + port, "127.0.0.1:" + port}) {
        EXPECT_THROW(FernwickHttpClient(base, false).deviceAuthorize("client", "ssh", std::nullopt),
                     platform::IllegalArgumentException)
            << base;
    }
    // The one request is the successful call above; the five refused bases added none.
    EXPECT_EQ(requests().size(), 1u);
}

// With a judge set, a request connects only to the addresses it answered for the URL's host and
// port, whatever the name would resolve to now, and a judge's refusal sends nothing.
TEST(FernwickHttpClientJudgeTest, RequestsConnectToTheJudgedAddressesOnly) {
    FakeFernwick::Options plain;
    plain.plainHttp = true;
    FakeFernwick server(plain);
    // The judge is shared by all clients and holds a reference to this object. Clearing it in the
    // destructor covers an early return from the ASSERT below as well, so no later test calls a
    // judge whose target is gone.
    struct Judged {
        std::vector<std::pair<std::string, int>> asked;
        ~Judged() { FernwickHttpClient::setAddressJudge(nullptr); }
    } judged;
    FernwickHttpClient::setAddressJudge([&judged](const std::string& host, int port) -> std::vector<std::string> {
        judged.asked.emplace_back(host, port);
        // The .test names are reserved and not expected to resolve, so a reply for pinned.test
        // shows that the connection used this address and not a lookup.
        if (host == "pinned.test") return {"127.0.0.1"};
        if (host == "elsewhere.test") return {"224.0.0.1"};  // no TCP connection reaches a multicast address
        throw platform::IllegalArgumentException("server refused: " + host);
    });
    const std::string port = std::to_string(server.port());
    struct Case {
        std::string url;
        std::pair<std::string, int> asked;
        const char* outcome;  // "status", or the start of the failure's text
    };
    const Case cases[] = {
        {"http://pinned.test:" + port + "/nothing", {"pinned.test", server.port()}, "status"},
        {"http://elsewhere.test:" + port + "/nothing", {"elsewhere.test", server.port()}, "GET http://elsewhere.test"},
        {"http://127.0.0.1:" + port + "/nothing", {"127.0.0.1", server.port()}, "server refused: 127.0.0.1"},
        {"http://[::1]/nothing", {"::1", 80}, "server refused: ::1"},
        {"https://refused.test/nothing", {"refused.test", 443}, "server refused: refused.test"},
    };
    for (const Case& c : cases) {
        std::string outcome;
        try {
            const auto reply = FernwickHttpClient::exchange("GET", c.url, {}, std::nullopt, false, {});
            // Any status will do, even an error for the unknown path, because it proves that a
            // connection was made.
            outcome = reply.status > 0 ? "status" : "no status";
        } catch (const platform::Exception& e) {
            outcome = e.what();
        }
        // Compares only the start of the text, so what follows in a connection error does not
        // matter. A refusal must begin with the judge's own words, not with a prefix added by the
        // client.
        EXPECT_EQ(outcome.rfind(c.outcome, 0), 0u) << c.url << ": " << outcome;
        // Calling back() on an empty vector is undefined, so a judge that was never asked has to
        // stop the test here.
        ASSERT_FALSE(judged.asked.empty()) << c.url;
        EXPECT_EQ(judged.asked.back(), c.asked) << c.url;
    }
}

}  // namespace
}  // namespace fernwick::lib
