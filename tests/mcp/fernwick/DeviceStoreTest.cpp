// The file-based device store: server directories, the token encoding, the files' permissions,
// the default server and the token refresh against the fake Fernwick server.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "fernwick/lib/DpopSigner.h"
#include "mcp/fernwick/AbstractDeviceStore.h"
#include "mcp/fernwick/FernwickTestSupport.h"
#include "platform/Errors.h"
#include "platform/Files.h"
#include "support/SshdPeer.h"

namespace mcp::fernwick {
namespace {

using nlohmann::json;
using test_support::readTextFile;
using test_support::writeTextFile;

// Turns a failure into its message, so one comparison checks both that the call threw and what it
// said. A call that returns normally gives "(no failure)", which then shows up in the failed
// comparison. Only types derived from std::exception are caught; anything else goes on to the test
// runner.
template <typename F>
std::string failureOf(F&& call) {
    try {
        call();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(no failure)";
}

// ---- server keys -------------------------------------------------------------------------------

struct KeyCase {
    const char* url;
    const char* key;
};

// Holds no state: toServerKey is a static function, so these cases need neither a store nor a
// disk.
class ServerKeyTest : public ::testing::TestWithParam<KeyCase> {};

TEST_P(ServerKeyTest, NamesTheDirectory) {
    EXPECT_EQ(AbstractDeviceStore::toServerKey(GetParam().url), GetParam().key);
}

INSTANTIATE_TEST_SUITE_P(Urls, ServerKeyTest,
                         ::testing::Values(KeyCase{"https://localhost:8443", "localhost_8443"},
                                           KeyCase{"https://10.0.0.5", "10.0.0.5"},
                                           KeyCase{"https://localhost:8443/", "localhost_8443"},
                                           // Plain http keeps a directory apart from the https form of the same host.
                                           KeyCase{"http://localhost:8080", "http_localhost_8080"},
                                           KeyCase{"http://localhost:8080/", "http_localhost_8080"},
                                           KeyCase{"http://localhost:8443", "http_localhost_8443"},
                                           // The scheme test is case-sensitive.
                                           KeyCase{"HTTPS://localhost", "HTTPS___localhost"},
                                           KeyCase{"https://[::1]:8443", "[__1]_8443"}));

// ---- files on disk -----------------------------------------------------------------------------

class DeviceStoreFilesTest : public ::testing::Test {
protected:
    // The expiry lies an hour ahead of the workspace's clock, well outside the 60 seconds at which
    // a token counts as expired. Pass std::nullopt for an absent token and "" for a blank one; the
    // store keeps the two apart.
    DeviceCredentials credentials(const std::string& url, std::optional<std::string> access = "access-1",
                                  std::optional<std::string> refresh = "refresh-1") {
        return {url, std::move(access), std::move(refresh), "kid-1", workspace.nowSeconds() + 3600};
    }
    // Parses the raw file, so a test sees the stored form of a token and not what loadCredentials
    // makes of it.
    json configOf(const std::string& url) {
        return json::parse(readTextFile(workspace.store().serverDir(url) / "config.json"));
    }

    // Must stay declared before the reference below, which is bound to the store inside it:
    // members are initialised in the order of their declaration.
    test::Workspace workspace;
    AbstractDeviceStore& store = workspace.store();
};

TEST_F(DeviceStoreFilesTest, HttpAndHttpsFormsOfOneServerKeepTheirOwnCredentials) {
    const std::string https = "https://localhost:8443", http = "http://localhost:8443";
    store.initServer(https);
    store.initServer(http);
    store.saveCredentials(credentials(https, "secure-token"));
    store.saveCredentials(credentials(http, "plain-token"));
    // Both saves come before the first load. Were the two URLs to share a directory, the second
    // save would have replaced the first and this would read "plain-token".
    EXPECT_EQ(store.loadCredentials(https)->accessToken, "secure-token");
    EXPECT_EQ(store.loadCredentials(http)->accessToken, "plain-token");
    EXPECT_NE(store.serverDir(https), store.serverDir(http));
}

TEST_F(DeviceStoreFilesTest, TokensAreStoredEncryptedAndPlainOnesAreReadAsTheyAre) {
    const std::string url = "https://localhost:8443";
    store.initServer(url);
    // A file written by hand, or by an older version, with the tokens in plain text.
    writeTextFile(store.serverDir(url) / "config.json",
                  R"({"accessToken":"plain-access","accessTokenExpiresAt":42,"keyId":"kid-7",)"
                  R"("refreshToken":"plain-refresh","serverUrl":"https://localhost:8443","extra":1})");
    auto loaded = store.loadCredentials(url);
    ASSERT_TRUE(loaded);
    // The whole record is compared. The unknown key "extra" does no harm, and the expiry of 42,
    // long past, is returned as it is: loading does not judge whether a token is still usable.
    EXPECT_EQ(*loaded, (DeviceCredentials{url, "plain-access", "plain-refresh", "kid-7", 42}));

    // Saving the unchanged record is what moves a plain-text file to the encoded form; loading
    // alone is not shown to rewrite anything.
    store.saveCredentials(*loaded);
    const std::string text = readTextFile(store.serverDir(url) / "config.json");
    EXPECT_EQ(text.find("plain-access"), std::string::npos) << text;
    EXPECT_EQ(text.find("plain-refresh"), std::string::npos) << text;
    const json config = json::parse(text);
    // The prefix marks an encoded value. The file written above has none, and its tokens were
    // taken literally.
    EXPECT_TRUE(config.at("accessToken").get<std::string>().starts_with("enc::"));
    EXPECT_TRUE(config.at("refreshToken").get<std::string>().starts_with("enc::"));
    EXPECT_EQ(config.at("keyId"), "kid-7");
    EXPECT_EQ(config.at("serverUrl"), url);
    EXPECT_EQ(*store.loadCredentials(url), *loaded);
}

// Null and the empty string must survive a round trip as two different values, and neither gets
// the "enc::" prefix. The refresh tests rely on this too, where a null refresh token in a reply is
// stored as "".
TEST_F(DeviceStoreFilesTest, AbsentAndBlankTokensAreStoredAsTheyAre) {
    const std::string url = "https://localhost:8443";
    store.initServer(url);
    store.saveCredentials(credentials(url, std::nullopt, ""));
    const json config = configOf(url);
    EXPECT_TRUE(config.at("accessToken").is_null());
    EXPECT_EQ(config.at("refreshToken"), "");
    auto loaded = store.loadCredentials(url);
    EXPECT_EQ(loaded->accessToken, std::nullopt);
    EXPECT_EQ(loaded->refreshToken, "");
}

TEST_F(DeviceStoreFilesTest, ConfigWithANullExpiryOrTrailingTextIsRefused) {
    const std::string url = "https://localhost:8443";
    store.initServer(url);
    // A serverUrl is present, so the null expiry is the only thing left to refuse.
    writeTextFile(store.serverDir(url) / "config.json", R"({"serverUrl":"x","accessTokenExpiresAt":null})");
    EXPECT_THROW(store.loadCredentials(url), platform::IOException);
    // The first object is complete and valid by itself. A reader that stopped at its closing brace
    // would accept the file, so the refusal shows that the text is read to its end.
    writeTextFile(store.serverDir(url) / "config.json", R"({"serverUrl":"x"} {})");
    EXPECT_THROW(store.loadCredentials(url), platform::IOException);
}

TEST_F(DeviceStoreFilesTest, SecretFilesAndNewDirectoriesAreOwnerOnly) {
    const std::string url = "https://localhost:8443";
    store.initServer(url);
    store.setDefaultServer(url);
    store.saveCredentials(credentials(url));
    store.saveDpopPrivateKey(url, ::fernwick::lib::DpopSigner::generate().toPrivateKeyJwkJson());
    // The bits are compared for equality, so an extra bit for group or others fails the test just
    // as a missing owner bit does.
    EXPECT_EQ(platform::permissionBits(workspace.base() / "defaults.json"), 0600u);
    EXPECT_EQ(platform::permissionBits(store.serverDir(url) / "config.json"), 0600u);
    EXPECT_EQ(platform::permissionBits(store.serverDir(url) / "dpop-key.enc"), 0600u);
    EXPECT_EQ(platform::permissionBits(workspace.base()), 0700u);
    EXPECT_EQ(platform::permissionBits(store.serverDir(url)), 0700u);
    // Nothing but the files themselves is left in the directory (no temporary files).
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(store.serverDir(url)))
        names.insert(entry.path().filename().string());
    // No call above names fernwick-mcp-hsm.p12: the store puts it there by itself while it handles
    // secrets, so it belongs to the expected contents.
    EXPECT_EQ(names, (std::set<std::string>{"config.json", "dpop-key.enc", "fernwick-mcp-hsm.p12"}));
}

TEST_F(DeviceStoreFilesTest, DpopKeyRoundTripsAndItsAbsenceSaysWhatToRun) {
    const std::string url = "https://localhost:8443";
    // Runs before initServer, so the server has no directory yet. The caller must still get the
    // hint about registering and not a bare file error.
    EXPECT_EQ(failureOf([&] { store.loadDpopPrivateKey(url); }),
              "DPoP key not found for https://localhost:8443 - run fernwick_register first");
    EXPECT_THROW(store.loadDpopSigner(url), platform::IllegalStateException);

    store.initServer(url);
    const auto signer = ::fernwick::lib::DpopSigner::generate();
    store.saveDpopPrivateKey(url, signer.toPrivateKeyJwkJson());
    const std::string stored = readTextFile(store.serverDir(url) / "dpop-key.enc");
    // "d" is the member of a JWK that holds the private key. Finding its quoted name would mean
    // the key had been written as plain JSON.
    EXPECT_EQ(stored.find("\"d\""), std::string::npos);
    EXPECT_EQ(store.loadDpopPrivateKey(url), signer.toPrivateKeyJwkJson());
    // The signer is rebuilt from the file alone, so equal key ids show that the key kept its
    // identity across saving and loading.
    EXPECT_EQ(store.loadDpopSigner(url).getKeyId(), signer.getKeyId());
}

TEST_F(DeviceStoreFilesTest, DefaultServerOfBlanksIsNoDefault) {
    EXPECT_EQ(store.getDefaultServer(), std::nullopt);
    std::filesystem::create_directories(workspace.base());
    writeTextFile(workspace.base() / "defaults.json", R"({"defaultServer": "   "})");
    // A defaults file does exist now, but a value of blanks counts as none, so resolveServer fails
    // with the same advice as it would without the file.
    EXPECT_EQ(store.getDefaultServer(), std::nullopt);
    EXPECT_EQ(failureOf([&] { store.resolveServer(std::nullopt); }),
              "No server specified and no default server configured. Run 'fernwick init <server>' first.");

    // Stored as given, normalised when resolved; a given URL wins over the default.
    store.setDefaultServer("localhost:8443");
    EXPECT_EQ(store.getDefaultServer(), "localhost:8443");
    // Blanks count as no URL given, so the default is used, and "localhost:8443" gains the https
    // scheme. The next line shows the other path: an explicit http scheme is kept and only the
    // trailing slash is dropped.
    EXPECT_EQ(store.resolveServer(std::string("  ")), "https://localhost:8443");
    EXPECT_EQ(store.resolveServer(std::string("http://other:1/")), "http://other:1");
}

TEST_F(DeviceStoreFilesTest, ListServersReadsTheUrlsOfCredentialRecordsOnly) {
    EXPECT_TRUE(store.listServers().empty());  // no base directory yet
    const auto base = workspace.base();
    std::filesystem::create_directories(base / "no-config");
    writeTextFile(base / "plain-file", "{}");
    std::filesystem::create_directories(base / "renamed");
    // The directory's name has nothing to do with this URL. The listing must take the URL from the
    // record and not work it out from the name.
    writeTextFile(base / "renamed" / "config.json", R"({"serverUrl":"https://as-written:9"})");
    // Four records that are skipped in silence: an empty file, JSON that is not an object, a
    // serverUrl that is not a string, and a blank one. With them go the directory without a
    // config.json and the plain file made above.
    for (const char* skipped : {"empty", "array", "wrong-type", "blank-url"})
        std::filesystem::create_directories(base / skipped);
    writeTextFile(base / "empty" / "config.json", "");
    writeTextFile(base / "array" / "config.json", "[1, 2]");
    writeTextFile(base / "wrong-type" / "config.json", R"({"serverUrl": 5})");
    writeTextFile(base / "blank-url" / "config.json", R"({"serverUrl": " "})");
    store.initServer("https://localhost:8443");
    store.saveCredentials(credentials("https://localhost:8443"));

    auto servers = store.listServers();
    // Directory iteration has no specified order, so the result is sorted before it is compared.
    std::sort(servers.begin(), servers.end());
    EXPECT_EQ(servers, (std::vector<std::string>{"https://as-written:9", "https://localhost:8443"}));

    // JSON that is not well formed fails the whole listing.
    std::filesystem::create_directories(base / "broken");
    // Unlike the empty file, which is passed over, this text breaks off after the colon. One such
    // record costs the caller the URLs of the good ones too.
    writeTextFile(base / "broken" / "config.json", "{\"serverUrl\": ");
    EXPECT_THROW(store.listServers(), platform::IOException);
}

TEST_F(DeviceStoreFilesTest, MalformedConfigDoesNotEchoItsTokens) {
    const std::string url = "https://localhost:8443";
    store.initServer(url);
    // The string is never closed, so the parser stops inside the token. That is the spot where an
    // error message quoting the last text read would give it away.
    writeTextFile(store.serverDir(url) / "config.json", R"({"accessToken": "s3cr3t-t0ken)");
    const std::string message = failureOf([&] { store.loadCredentials(url); });
    EXPECT_NE(message.find("Malformed JSON"), std::string::npos) << message;
    EXPECT_EQ(message.find("s3cr3t"), std::string::npos) << message;
}

// JSON that is well formed but holds a number no double takes fails as malformed JSON does: an
// I/O failure that quotes nothing of the file, not the JSON library's own exception.
TEST_F(DeviceStoreFilesTest, ConfigWithANumberOutOfRangeFailsAsAnIoError) {
    const std::string url = "https://localhost:8443";
    store.initServer(url);
    writeTextFile(store.serverDir(url) / "config.json",
                  R"({"accessToken": "s3cr3t-t0ken", "accessTokenExpiresAt": 1e400})");
    std::string message;
    // Only IOException is caught. Another type escapes and fails the test, and if nothing is
    // thrown the message stays empty and the search for "Unreadable JSON in " fails.
    try {
        store.loadCredentials(url);
    } catch (const platform::IOException& e) {
        message = e.what();
    }
    EXPECT_NE(message.find("Unreadable JSON in "), std::string::npos) << message;
    EXPECT_EQ(message.find("s3cr3t"), std::string::npos) << message;
}

TEST_F(DeviceStoreFilesTest, ExpiredTokenWithoutRefreshTokenFailsWithoutARequest) {
    // Had the store tried to refresh, the failure would be about the connection; the exact
    // messages below show that it gives up before that.
    const std::string url = "https://127.0.0.1:1";  // nothing listens there
    const auto signer = ::fernwick::lib::DpopSigner::generate();
    EXPECT_EQ(failureOf([&] { store.getCurrentAccessToken(url, signer, false); }),
              "Not initialised for https://127.0.0.1:1 \u2014 run 'fernwick init https://127.0.0.1:1' first");
    store.initServer(url);
    auto expired = credentials(url, "old", "");
    // Exactly 60 seconds left already counts as expired, and the blank refresh token counts as
    // none, so there is nothing to refresh with.
    expired.accessTokenExpiresAt = workspace.nowSeconds() + 60;
    store.saveCredentials(expired);
    EXPECT_EQ(failureOf([&] { store.getCurrentAccessToken(url, signer, false); }),
              "Access token expired and no refresh token available. Run 'fernwick init https://127.0.0.1:1' again.");
    // With 61 seconds left the stored token is still handed out.
    expired.accessTokenExpiresAt = workspace.nowSeconds() + 61;
    store.saveCredentials(expired);
    EXPECT_EQ(store.getCurrentAccessToken(url, signer, false), "old");
}

TEST(DeviceCredentialsTest, TextFormLeavesTheTokensOut) {
    DeviceCredentials credentials{"https://h", "access-secret", "refresh-secret", std::nullopt, 5};
    // A key id that is absent prints as 'null'.
    EXPECT_EQ(credentials.toString(), "DeviceCredentials{serverUrl='https://h', keyId='null'}");
}

// ---- refresh against the fake server -----------------------------------------------------------

class DeviceStoreRefreshTest : public test::FakeServerSuite {
protected:
    // Each test registers a workspace of its own, so a refresh token spent in one test is not
    // missed in the next. The request log is cleared last: otherwise what registration sent would
    // still be in it when a test counts its requests.
    void SetUp() override {
        FakeServerSuite::SetUp();
        workspace = std::make_unique<test::Workspace>();
        url = fake->url();
        workspace->registerAt(url);
        stored = *workspace->store().loadCredentials(url);
        fake->control({{"clearRequests", true}});
    }
    // Leaves `secondsLeft` of the stored access token.
    void expireIn(std::int64_t secondsLeft) {
        // Works on a copy, so `stored` keeps the values from registration for later comparison.
        // Saving it also puts back the original tokens, so a call after a refresh would undo that
        // refresh.
        auto credentials = stored;
        credentials.accessTokenExpiresAt = workspace->nowSeconds() + secondsLeft;
        workspace->store().saveCredentials(credentials);
    }
    // Goes through the store for both the signer and the token, so each call depends on what is on
    // disk at that moment.
    std::string currentToken() {
        auto& store = workspace->store();
        return store.getCurrentAccessToken(url, store.loadDpopSigner(url), false);
    }

    std::unique_ptr<test::Workspace> workspace;
    std::string url;
    DeviceCredentials stored;
};

TEST_F(DeviceStoreRefreshTest, RefreshesSixtySecondsBeforeExpiry) {
    // With 61 seconds left the stored token is returned and no request is sent; with 60, below,
    // the refresh happens.
    expireIn(61);
    EXPECT_EQ(currentToken(), stored.accessToken);
    EXPECT_TRUE(refreshGrants().empty());

    expireIn(60);
    const std::string token = currentToken();
    EXPECT_NE(token, stored.accessToken);
    auto grants = refreshGrants();
    ASSERT_EQ(grants.size(), 1u);
    EXPECT_TRUE(grants[0].at("dpopValid").get<bool>());
    // The "ath" claim ties a proof to an access token. A refresh grant presents none, so the claim
    // must be absent.
    EXPECT_FALSE(grants[0].at("dpop").at("claims").contains("ath"));

    auto refreshed = *workspace->store().loadCredentials(url);
    EXPECT_EQ(refreshed.accessToken, token);
    EXPECT_NE(refreshed.refreshToken, stored.refreshToken);  // the server rotates it
    EXPECT_EQ(refreshed.keyId, stored.keyId);
    EXPECT_EQ(refreshed.accessTokenExpiresAt, workspace->nowSeconds() + 3600);
    // The new token is the current one until it is due in turn.
    EXPECT_EQ(currentToken(), token);
    // Still one grant: the call before this was answered from the saved credentials.
    EXPECT_EQ(refreshGrants().size(), 1u);
}

// One reply to a refresh and what the store must make of it. In the failing cases only `failure`
// is compared, so their expiresIn of 0 has no meaning.
struct RefreshReplyCase {
    const char* name;
    json body;
    std::optional<std::string> accessToken;   // none: the refresh fails and nothing changes
    std::optional<std::string> refreshToken;  // none: the old one stays
    std::int64_t expiresIn;
    const char* failure;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of the
// struct. Failures then show the name of the case.
void PrintTo(const RefreshReplyCase& c, std::ostream* os) {
    *os << c.name;
}

// The base is already a test fixture, so the parameter comes in through WithParamInterface;
// TestWithParam would bring in a second ::testing::Test.
class DeviceStoreRefreshReplyTest : public DeviceStoreRefreshTest,
                                    public ::testing::WithParamInterface<RefreshReplyCase> {};

TEST_P(DeviceStoreRefreshReplyTest, StoresWhatTheReplyGives) {
    const auto& c = GetParam();
    fake->control({{"refreshReply", {{"status", 200}, {"body", c.body}}}});
    expireIn(0);
    const auto configPath = workspace->store().serverDir(url) / "config.json";
    // Taken after expireIn, which rewrites the file itself. The comparison below then shows only
    // what the refresh did.
    const std::string before = readTextFile(configPath);
    if (!c.accessToken) {
        EXPECT_EQ(failureOf([&] { currentToken(); }), c.failure);
        // The file must be the same to the byte: a failed refresh may neither drop the old refresh
        // token nor store half of the reply.
        EXPECT_EQ(readTextFile(configPath), before);
        return;
    }
    EXPECT_EQ(currentToken(), *c.accessToken);
    auto refreshed = *workspace->store().loadCredentials(url);
    // The condition asks whether a value is present, not whether it is blank. The expected "" is
    // thus compared as it stands, and only std::nullopt falls back to the old token.
    EXPECT_EQ(refreshed.refreshToken, c.refreshToken ? c.refreshToken : stored.refreshToken);
    EXPECT_EQ(refreshed.accessTokenExpiresAt, workspace->nowSeconds() + c.expiresIn);
}

// A missing expires_in gives 86400 seconds, and the string "120" is read as the number 120. "soon"
// fails the refresh although the reply does hold an access token, and the message shows the value
// in its JSON form, quotes included. A null refresh_token and a missing one differ: the first is
// stored as "", the second leaves the old token alone.
INSTANTIATE_TEST_SUITE_P(
    Replies, DeviceStoreRefreshReplyTest,
    ::testing::Values(
        RefreshReplyCase{
            "NoExpiresInGivesADay", {{"access_token", "A2"}, {"refresh_token", "R2"}}, "A2", "R2", 86400, ""},
        RefreshReplyCase{"NullRefreshTokenBecomesEmpty",
                         {{"access_token", "A2"}, {"refresh_token", nullptr}, {"expires_in", 100}},
                         "A2",
                         "",
                         100,
                         ""},
        RefreshReplyCase{
            "NoRefreshTokenKeepsTheOld", {{"access_token", "A2"}, {"expires_in", "120"}}, "A2", std::nullopt, 120, ""},
        RefreshReplyCase{"NoAccessToken",
                         {{"token_type", "DPoP"}},
                         std::nullopt,
                         std::nullopt,
                         0,
                         "Token refresh failed: no access_token returned by server"},
        RefreshReplyCase{"BlankAccessToken",
                         {{"access_token", "  "}},
                         std::nullopt,
                         std::nullopt,
                         0,
                         "Token refresh failed: no access_token returned by server"},
        RefreshReplyCase{"UnreadableExpiresIn",
                         {{"access_token", "A2"}, {"expires_in", "soon"}},
                         std::nullopt,
                         std::nullopt,
                         0,
                         "expires_in is not an integer: \"soon\""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DeviceStoreRefreshTest, HugeExpiresInIsHeldAtTheLatestExpiry) {
    fake->control({{"refreshReply",
                    {{"status", 200},
                     {"body", {{"access_token", "A2"}, {"expires_in", std::numeric_limits<std::int64_t>::max()}}}}}});
    expireIn(0);
    EXPECT_EQ(currentToken(), "A2");
    // Adding this lifetime to the current time would overflow a signed 64-bit integer, so the sum
    // must stop at the largest value and not wrap to a time in the past.
    EXPECT_EQ(workspace->store().loadCredentials(url)->accessTokenExpiresAt, std::numeric_limits<std::int64_t>::max());
}

TEST_F(DeviceStoreRefreshTest, RefusedRefreshPropagatesWithoutTheTokenInItsMessage) {
    // A refresh token the server does not know (spent elsewhere) is refused.
    auto spent = stored;
    spent.refreshToken = "spent-refresh-token";
    // An expiry of 0 is long past, so the next request for a token has to send the spent refresh
    // token.
    spent.accessTokenExpiresAt = 0;
    workspace->store().saveCredentials(spent);
    const std::string message = failureOf([&] { currentToken(); });
    // Only the start is fixed; what follows depends on the server's answer.
    EXPECT_TRUE(message.starts_with("Server returned 400 for refresh_token: ")) << message;
    EXPECT_EQ(message.find("spent-refresh-token"), std::string::npos) << message;
}

TEST_F(DeviceStoreRefreshTest, ConcurrentRefreshesSpendTheRefreshTokenOnce) {
    expireIn(0);
    constexpr int THREADS = 6;
    // Sized before the threads start. Each thread then writes only the element with its own index,
    // so neither vector needs a lock.
    std::vector<std::string> tokens(THREADS);
    std::vector<std::string> failures(THREADS);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < THREADS; ++i) {
        threads.emplace_back([&, i] {
            auto signer = workspace->store().loadDpopSigner(url);
            // Each thread loads its signer first and then waits until all six have done so. The
            // calls under test thus start close together and not one after another.
            ++ready;
            while (ready.load() < THREADS)
                std::this_thread::yield();
            // An exception that left the thread's function would end the whole process, so its
            // text is kept and checked after the join.
            try {
                tokens[i] = workspace->store().getCurrentAccessToken(url, signer, false);
            } catch (const std::exception& e) {
                failures[i] = e.what();
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    for (int i = 0; i < THREADS; ++i) {
        EXPECT_EQ(failures[i], "") << "thread " << i;
        // One thread refreshes and the others must return the token it saved. A second refresh
        // would give another token or, with the refresh token already spent, a failure.
        EXPECT_EQ(tokens[i], tokens[0]) << "thread " << i;
    }
    EXPECT_NE(tokens[0], stored.accessToken);
    EXPECT_EQ(refreshGrants().size(), 1u);
    // The saved refresh token is the live one: the next refresh works.
    auto live = *workspace->store().loadCredentials(url);
    live.accessTokenExpiresAt = 0;
    workspace->store().saveCredentials(live);
    EXPECT_NE(currentToken(), tokens[0]);
}

}  // namespace
}  // namespace mcp::fernwick
