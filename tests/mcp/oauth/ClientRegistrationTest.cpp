/*
 * Tests client registration from both ends: posts to /oauth/register on a running OAuthServer, and
 * the oauth-clients.json file that OAuthClientStore reads and writes. Some tests go through HTTP
 * and then inspect the file, others drive the store alone in a private temporary directory.
 * Several do the reverse: they save a prepared file first and start a server over the same
 * directory afterwards, so the save has to precede the server's construction. Time-dependent
 * checks move the server's own clock instead of sleeping. Tests that choose their own directory
 * remove it in their last statement.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <vector>

#include "mcp/oauth/OAuthClientStore.h"
#include "mcp/oauth/OAuthFixture.h"
#include "platform/Files.h"

namespace mcp::oauth::test {
namespace {

// The wording speaks of absolute URIs and fragments, yet the table also expects it for user info,
// for script, data, file and blob schemes, and for a missing host. A client cannot tell these
// reasons apart from the description.
constexpr const char* REFUSED = "redirect_uris must contain absolute URIs without fragments";

// One refused request. The body and description are std::string because some bodies are built at
// run time by uris(); name becomes the test's suffix, so it must be unique and made of identifier
// characters.
struct RefusalCase {
    const char* name;
    std::string body;
    const char* error;
    std::string description;
};

// Each row has to be a refusal: the test body demands status 400 and the absence of the client
// file, so an accepted registration does not belong in this table.
class RegistrationRefusalTest : public SharedServerTest<RefusalCase> {};

TEST_P(RegistrationRefusalTest, AnswersTheOAuthError) {
    const RefusalCase& c = GetParam();
    Reply reply = server_->postJson("/oauth/register", c.body);
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.header("Cache-Control"), "no-store");
    // The whole object is compared, so an extra member in the error answer fails the test just as
    // a wrong text does.
    EXPECT_EQ(reply.json(), Json({{"error", c.error}, {"error_description", c.description}}));
    // Nothing refused reaches the store.
    EXPECT_FALSE(std::filesystem::exists(server_->stateDirectory() / "oauth-clients.json"));
}

// Builds a request body holding nothing but redirect_uris. Going through Json escapes whatever the
// URI contains, and starting from Json::array() keeps the value an array even for an empty list,
// where a default Json would stay null.
std::string uris(std::initializer_list<const char*> list) {
    Json array = Json::array();
    for (const char* uri : list)
        array.push_back(uri);
    return Json({{"redirect_uris", array}}).dump();
}

INSTANTIATE_TEST_SUITE_P(
    Table, RegistrationRefusalTest,
    ::testing::Values(
        RefusalCase{"array", "[]", "invalid_client_metadata", "Request body must be a JSON object"},
        RefusalCase{"string", "\"x\"", "invalid_client_metadata", "Request body must be a JSON object"},
        RefusalCase{"null", "null", "invalid_client_metadata", "Request body must be a JSON object"},
        RefusalCase{"malformed", "{", "invalid_client_metadata", "Request body must be a JSON object"},
        RefusalCase{"empty", "", "invalid_client_metadata", "Request body must be a JSON object"},
        RefusalCase{"missing", "{}", "invalid_redirect_uri", "redirect_uris must be a non-empty array"},
        RefusalCase{"nullUris", R"({"redirect_uris":null})", "invalid_redirect_uri",
                    "redirect_uris must be a non-empty array"},
        RefusalCase{"text", R"({"redirect_uris":"http://h/cb"})", "invalid_redirect_uri",
                    "redirect_uris must be a non-empty array"},
        RefusalCase{"emptyArray", R"({"redirect_uris":[]})", "invalid_redirect_uri",
                    "redirect_uris must be a non-empty array"},
        RefusalCase{"number", R"({"redirect_uris":[7]})", "invalid_redirect_uri", "redirect_uris must contain strings"},
        RefusalCase{"blank", R"({"redirect_uris":["   "]})", "invalid_redirect_uri",
                    "redirect_uris must contain strings"},
        RefusalCase{"unparsable", uris({"http://h/a b"}), "invalid_redirect_uri",
                    "Illegal character in path at index 10: http://h/a b"},
        RefusalCase{"relative", uris({"/callback"}), "invalid_redirect_uri", REFUSED},
        RefusalCase{"emptyFragment", uris({"http://127.0.0.1/cb#"}), "invalid_redirect_uri", REFUSED},
        RefusalCase{"userInfo", uris({"https://user@client.example/cb"}), "invalid_redirect_uri", REFUSED},
        RefusalCase{"javascript", uris({"JAVASCRIPT:alert(1)"}), "invalid_redirect_uri", REFUSED},
        RefusalCase{"data", uris({"data:text/html,x"}), "invalid_redirect_uri", REFUSED},
        RefusalCase{"file", uris({"file:///etc/passwd"}), "invalid_redirect_uri", REFUSED},
        RefusalCase{"blob", uris({"blob:https://h/x"}), "invalid_redirect_uri", REFUSED},
        RefusalCase{"httpsNoHost", uris({"https:///cb"}), "invalid_redirect_uri", REFUSED},
        RefusalCase{"opaquePrivate", uris({"com.example.app:callback"}), "invalid_redirect_uri", REFUSED},
        RefusalCase{"oneBadOfTwo", uris({"http://127.0.0.1/cb", "http://h/cb#x"}), "invalid_redirect_uri", REFUSED}),
    [](const auto& info) { return std::string(info.param.name); });

// The client asks for refresh_token and client_secret_basic, but the answer states
// authorization_code and none: these members are fixed by the server, and a differing request is
// overruled, not refused.
TEST(ClientRegistrationTest, RegistersAndAnswersTheFixedMetadata) {
    OAuthServer server;
    Json body = {{"client_name", "  Spaced name "},
                 {"redirect_uris", {"http://127.0.0.1:1234/cb", "HTTP://127.0.0.1:1234/cb", "com.example.app:/cb"}},
                 {"grant_types", {"refresh_token"}},
                 {"token_endpoint_auth_method", "client_secret_basic"}};
    // Divided by 1000 because client_id_issued_at is in seconds. Comparing for equality later, not
    // for a range, works because the server's clock stands still unless a test moves it.
    std::int64_t before = server.clock().currentTimeMillis() / 1000;
    Reply reply = server.postJson("/oauth/register", body.dump());
    ASSERT_EQ(reply.status, 201) << reply.body;
    EXPECT_EQ(reply.header("Content-Type"), "application/json;charset=UTF-8");
    Json answer = reply.json();
    std::string id = answer["client_id"];
    // Thirty-two characters is what 24 random bytes take in unpadded base64url: 192 bits at 6 bits
    // a character.
    EXPECT_EQ(id.size(), 32u);
    // The answer repeats the redirect URIs exactly as they were sent, both spellings of the first
    // one included, and the name keeps its surrounding spaces.
    Json expected = {{"client_id", id},
                     {"client_name", "  Spaced name "},
                     {"redirect_uris", body["redirect_uris"]},
                     {"grant_types", {"authorization_code"}},
                     {"response_types", {"code"}},
                     {"token_endpoint_auth_method", "none"},
                     {"client_id_issued_at", before}};
    EXPECT_EQ(answer, expected);

    // The equal URIs collapse to the first in the store.
    Json stored = Json::parse(platform::readFile(server.stateDirectory() / "oauth-clients.json"));
    // Fatal, because the next check indexes the first element.
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0], Json({{"client_id", id},
                               {"client_name", "  Spaced name "},
                               {"redirect_uris", {"http://127.0.0.1:1234/cb", "com.example.app:/cb"}},
                               {"registered_at", server.clock().currentTimeMillis()},
                               {"authorized", false}}));
}

// An unusable name is replaced, not refused, in contrast to unusable redirect URIs.
TEST(ClientRegistrationTest, NamesFallBackToMcpClient) {
    OAuthServer server;
    // The null Json stands for a missing name: the member is then left out of the body, so a
    // literal null is never sent. The other two rounds send a blank string and a number.
    for (const Json& name : {Json(), Json("   "), Json(42)}) {
        Json body = {{"redirect_uris", {REDIRECT}}};
        if (!name.is_null()) body["client_name"] = name;
        Reply reply = server.postJson("/oauth/register", body.dump());
        ASSERT_EQ(reply.status, 201);
        EXPECT_EQ(reply.json()["client_name"], "MCP client") << name.dump();
    }
}

// Follows two clients from registration into the file, back through a fresh store, and into a
// second server that has only the file to learn them from.
TEST(ClientStoreTest, ClientsSurviveANewHandlerInAnOwnerOnlyFile) {
    std::string first, second;
    std::filesystem::path dir;
    {
        OAuthServer server;
        // The directory has to outlive this server, because the file is examined after the block
        // ends. In return the test removes the directory itself.
        server.keepDirectory();
        dir = server.stateDirectory();
        first = server.registerClient("http://127.0.0.1:1111/cb", "First");
        second = server.registerClient("com.example.app:/cb", "Second");
    }
    std::filesystem::path file = dir / "oauth-clients.json";
    // Read and write for the owner, nothing for group or others.
    EXPECT_EQ(platform::permissionBits(file), 0600u);
    // Written through a temporary file that is gone once the move is done.
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        names.insert(entry.path().filename().string());
    // Comparing the complete set of names also catches a leftover whose name the test could not
    // predict.
    EXPECT_EQ(names, std::set<std::string>{"oauth-clients.json"});

    OAuthClientStore store(file);
    auto clients = store.load();
    // Fatal, since at() below throws when an id is missing.
    ASSERT_EQ(clients.size(), 2u);
    EXPECT_EQ(clients.at(first), OAuthClient(first, "First", {Uri::parse("http://127.0.0.1:1111/cb")}));
    EXPECT_EQ(clients.at(second).toString(),
              "OAuthClient[clientId=" + second + ", clientName=Second, redirectUris=[com.example.app:/cb]]");

    // A new handler over the same directory knows both clients.
    ServerOptions options;
    options.stateDirectory = dir;
    {
        OAuthServer again(options);
        // An unknown client would be answered with "invalid_request: Unknown client_id", so status
        // 200 shows that the id and its redirect URI were read back.
        Reply page = again.authorize(OAuthServer::authorizeParameters(first, "http://127.0.0.1:1111/cb"));
        EXPECT_EQ(page.status, 200) << page.body;
    }
    std::filesystem::remove_all(dir);
}

// Saves one client and then none, and expects the bare empty array, not the remains of the longer
// text.
TEST(ClientStoreTest, SaveReplacesTheFileWhole) {
    std::filesystem::path dir = platform::createPrivateTemporaryDirectory("oauth-store-");
    // The directory "nested" does not exist yet; the first save has to create it.
    OAuthClientStore store(dir / "nested" / "oauth-clients.json");
    store.save({OAuthClient("a", "A", {Uri::parse("http://h/a")})});
    // An earlier, larger file leaves no tail behind.
    store.save({});
    // The cast turns the file's bytes into characters. The file is read once for the pointer and
    // once for the length, which agree because nothing writes in between; the first result lives
    // until the full expression ends, so the pointer stays valid while the string is built.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(platform::readFile(store.file()).data()),
                          platform::readFile(store.file()).size()),
              "[]");
    // The directory made by save is open to its owner alone, like the file inside it.
    EXPECT_EQ(platform::permissionBits(dir / "nested"), 0700u);
    std::filesystem::remove_all(dir);
}

// File content that load must refuse. With a null message only the exception type is checked.
struct LoadCase {
    const char* name;
    const char* content;
    const char* message;  // nullptr: any message
};

class ClientStoreLoadTest : public ::testing::TestWithParam<LoadCase> {};

// Damage has to surface as an IOException. Any other exception type passes the catch below and
// fails the test.
TEST_P(ClientStoreLoadTest, RefusesDamagedFiles) {
    std::filesystem::path dir = platform::createPrivateTemporaryDirectory("oauth-store-");
    platform::writeFileAtomically(dir / "oauth-clients.json", std::string_view(GetParam().content), true);
    try {
        OAuthClientStore(dir / "oauth-clients.json").load();
        // ADD_FAILURE records the failure without returning, unlike FAIL, so the directory is
        // still removed below.
        ADD_FAILURE() << "loaded " << GetParam().content;
    } catch (const platform::IOException& e) {
        // EXPECT_STREQ would treat a null message as a value that must match, so those rows skip
        // it.
        if (GetParam().message) {
            EXPECT_STREQ(e.what(), GetParam().message);
        }
    }
    std::filesystem::remove_all(dir);
}

// The store is stricter than the endpoint: a blank client_name, which a registration replaces with
// a default, counts as damage in the file. A stored URI that does not parse gives a general
// message, not the parser's text with its index. An existing but empty file is refused too,
// whereas a missing one loads as no clients.
INSTANTIATE_TEST_SUITE_P(
    Table, ClientStoreLoadTest,
    ::testing::Values(LoadCase{"empty", "", nullptr},
                      LoadCase{"null", "null", "OAuth client store must contain a JSON array"},
                      LoadCase{"object", "{}", nullptr}, LoadCase{"nullElement", "[null]", nullptr},
                      LoadCase{"blankName", R"([{"client_id":"a","client_name":" ","redirect_uris":["http://h/"]}])",
                               "Stored OAuth client field client_name must be a string"},
                      LoadCase{"noUris", R"([{"client_id":"a","client_name":"A","redirect_uris":[]}])",
                               "Stored OAuth client redirect_uris must be a non-empty array"},
                      LoadCase{"badUri", R"([{"client_id":"a","client_name":"A","redirect_uris":["http://h/a b"]}])",
                               "Invalid OAuth client in persistent store"}),
    [](const auto& info) { return std::string(info.param.name); });

// Two entries share the id "a": the second wins, leaving one client named New, and its unknown
// member x does not make the file invalid.
TEST(ClientStoreTest, LaterEntriesReplaceEarlierOnesAndExtraMembersAreIgnored) {
    std::filesystem::path dir = platform::createPrivateTemporaryDirectory("oauth-store-");
    platform::writeFileAtomically(
        dir / "oauth-clients.json",
        std::string_view(R"([{"client_id":"a","client_name":"Old","redirect_uris":["http://h/1"]},
                                      {"client_id":"a","client_name":"New","redirect_uris":["http://h/2"],"x":1}])"),
        true);
    auto clients = OAuthClientStore(dir / "oauth-clients.json").load();
    ASSERT_EQ(clients.size(), 1u);
    EXPECT_EQ(clients.at("a").clientName(), "New");
    // A store that has never been written loads as empty. This lets a server start on a fresh
    // directory.
    EXPECT_TRUE(OAuthClientStore(dir / "missing.json").load().empty());
    std::filesystem::remove_all(dir);
}

TEST(ClientRegistrationTest, AFailedSaveLeavesNoClientBehind) {
    // A state directory below a plain file cannot be created, for root as well.
    std::filesystem::path dir = platform::createPrivateTemporaryDirectory("oauth-store-");
    // The name "plain" is taken by a regular file, so no directory can be made beneath it.
    platform::writeFileAtomically(dir / "plain", std::string_view("x"), true);
    ServerOptions options;
    options.stateDirectory = dir / "plain" / "state";
    {
        // Construction succeeds even though the directory cannot exist; the trouble shows only
        // when a registration tries to save.
        OAuthServer server(options);
        Reply reply = server.postJson("/oauth/register", Json({{"redirect_uris", {REDIRECT}}}).dump());
        EXPECT_EQ(reply.status, 500);
        // The description tells the client that saving failed but gives neither the path nor the
        // system's reason.
        EXPECT_EQ(reply.json(), Json({{"error", "server_error"},
                                      {"error_description", "Unable to persist OAuth client registration"}}));
        std::string id = "unknown";
        Reply page = server.authorize(OAuthServer::authorizeParameters(id));
        EXPECT_EQ(page.body, "invalid_request: Unknown client_id");
    }
    std::filesystem::remove_all(dir);
}

// A table full of registrations that obtained tokens refuses more; one full of unused ones
// (what anonymous registrations leave) makes room, and unused ones expire after a day.
TEST(ClientRegistrationTest, TheNumberOfRegistrationsIsBoundedAndAFullTableRecovers) {
    std::filesystem::path dir = platform::createPrivateTemporaryDirectory("oauth-store-");
    std::vector<OAuthClient> clients;
    // Fills the table to exactly its limit, so the next registration is the first that does not
    // fit.
    for (std::size_t i = 0; i < McpOAuthHandler::MAX_CLIENTS; ++i)
        clients.emplace_back("client-" + std::to_string(i), "C", std::vector<Uri>{Uri::parse(REDIRECT)});
    // Writes the whole table with one authorized flag for all. Client i gets registration time i
    // in milliseconds, so client-0 is the oldest and client-7 was registered at 7. It has to run
    // while no server is open on the directory, and before the server that should read it is
    // built.
    auto storeWith = [&](bool authorized) {
        std::map<std::string, OAuthClientStatus> statuses;
        for (std::size_t i = 0; i < clients.size(); ++i)
            statuses[clients[i].clientId()] = OAuthClientStatus{static_cast<std::int64_t>(i), authorized};
        OAuthClientStore(dir / "oauth-clients.json").save(clients, statuses);
    };
    std::string body = Json({{"redirect_uris", {REDIRECT}}}).dump();
    ServerOptions options;
    options.stateDirectory = dir;
    storeWith(true);
    {
        OAuthServer server(options);
        Reply reply = server.postJson("/oauth/register", body);
        // Authorized clients are not pushed out for a newcomer, so nothing can make room and the
        // request is refused.
        EXPECT_EQ(reply.status, 503);
        EXPECT_EQ(reply.json()["error"], "temporarily_unavailable");
        // Those already registered still work.
        EXPECT_EQ(server.authorize(OAuthServer::authorizeParameters("client-7")).status, 200);
    }
    // The refused registration changed nothing in the file: it still holds the full count.
    EXPECT_EQ(OAuthClientStore(dir / "oauth-clients.json").load().size(), McpOAuthHandler::MAX_CLIENTS);

    // The same clients and times again, now all unused, replacing what the first server worked on.
    storeWith(false);
    {
        OAuthServer server(options);
        // One millisecond short of the lifetime of client-0, which was registered at time 0. Its
        // absence below therefore comes from making room, not from expiry.
        server.clock().set(McpOAuthHandler::UNUSED_REGISTRATION_TTL_MILLIS - 1);
        Reply reply = server.postJson("/oauth/register", body);
        ASSERT_EQ(reply.status, 201) << reply.body;
        std::string newest = reply.json()["client_id"];
        // The oldest unused registration made room; the rest are kept until their day is over.
        EXPECT_EQ(server.authorize(OAuthServer::authorizeParameters("client-0")).body,
                  "invalid_request: Unknown client_id");
        EXPECT_EQ(server.authorize(OAuthServer::authorizeParameters("client-7")).status, 200);
        // The clock is now 999 ms past the lifetime. Client-7, registered at 7, is 992 ms over it,
        // while the newest registration is only 1000 ms old and stays.
        server.clock().advance(1000);
        EXPECT_EQ(server.authorize(OAuthServer::authorizeParameters("client-7")).body,
                  "invalid_request: Unknown client_id");
        EXPECT_EQ(server.authorize(OAuthServer::authorizeParameters(newest)).status, 200);
    }
    std::filesystem::remove_all(dir);
}

// Two limits and the description expected when one of them is reached. A row keeps one limit at 3
// and the other far out of reach, so the text shows which one refused.
struct RateCase {
    const char* name;
    std::size_t perPeer;
    std::size_t total;
    const char* refusal;
};

class RegistrationRateTest : public ::testing::TestWithParam<RateCase> {};

// The limit of one address, and the limit of all addresses together (here the only one in
// reach: an address may register as often as it likes).
TEST_P(RegistrationRateTest, RefusesPastTheLimitForAMinute) {
    ServerOptions options;
    options.settings.registrationsPerMinute = GetParam().perPeer;
    options.settings.registrationsPerMinuteTotal = GetParam().total;
    OAuthServer server(options);
    std::string body = Json({{"redirect_uris", {REDIRECT}}}).dump();
    // The limit is inclusive: with 3 allowed, three registrations pass and the fourth is refused.
    // All of them happen at the same clock reading.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(server.postJson("/oauth/register", body).status, 201);
    Reply refused = server.postJson("/oauth/register", body);
    EXPECT_EQ(refused.status, 429);
    // Retry-After counts in seconds, while the clock below is advanced in milliseconds.
    EXPECT_EQ(refused.header("Retry-After"), "60");
    EXPECT_EQ(refused.json(), Json({{"error", "temporarily_unavailable"}, {"error_description", GetParam().refusal}}));
    // Exactly one minute is enough; the window does not need an extra millisecond to open again.
    server.clock().advance(60'000);
    EXPECT_EQ(server.postJson("/oauth/register", body).status, 201);
}

// The first row trips the limit of a single address, the second the common one; the descriptions
// differ so that a client can tell them apart.
INSTANTIATE_TEST_SUITE_P(
    Table, RegistrationRateTest,
    ::testing::Values(RateCase{"onePeer", 3, 1'000'000, "Too many registrations from this address"},
                      RateCase{"everyone", 1'000'000, 3, "Too many registrations; try again later"}),
    [](const auto& info) { return std::string(info.param.name); });

// The largest registration allowed: ten redirect URIs of the longest length and the longest name.
std::string largestRegistration(int n) {
    Json uris = Json::array();
    for (int i = 0; i < static_cast<int>(McpOAuthHandler::MAX_REDIRECT_URIS); ++i) {
        std::string uri = "http://127.0.0.1:40123/cb" + std::to_string(i) + "-" + std::to_string(n) + "?";
        // Pads the query so the URI has exactly the permitted length. The subtraction is unsigned,
        // so the part built above must stay shorter than the limit or the count would wrap around.
        uri.append(McpOAuthHandler::MAX_REDIRECT_URI_BYTES - uri.size(), 'q');
        uris.push_back(uri);
    }
    return Json({{"client_name", std::string(McpOAuthHandler::MAX_CLIENT_NAME_BYTES, 'n')}, {"redirect_uris", uris}})
        .dump();
}

// Converts to std::size_t so the result compares with the handler's limits without mixing types. A
// missing file makes file_size throw, which fails the calling test.
std::size_t fileSize(const std::filesystem::path& file) {
    return static_cast<std::size_t>(std::filesystem::file_size(file));
}

// A registration adds its own object to the file in place, where the old whole rewrite would have
// left a hard link to the file holding what it held before; the file stays one JSON array.
// An append cut short leaves an unfinished last object: load leaves it out, and the next
// registration writes the file whole again.
TEST(ClientStoreTest, ARegistrationIsAppendedToTheFileInPlace) {
    std::filesystem::path dir = platform::createPrivateTemporaryDirectory("oauth-store-");
    std::filesystem::path file = dir / "oauth-clients.json";
    std::vector<OAuthClient> earlier;
    for (int i = 0; i < 50; ++i)
        earlier.emplace_back("client-" + std::to_string(i), "C", std::vector<Uri>{Uri::parse(REDIRECT)});
    // Starts from a file written whole, with 50 clients, so the registration below has something
    // to add to.
    OAuthClientStore(file).save(earlier);
    // Both names refer to one file on disk. Replacing oauth-clients.json by a rename would leave
    // witness.json on the old content.
    std::filesystem::create_hard_link(file, dir / "witness.json");
    ServerOptions options;
    options.stateDirectory = dir;
    std::string added;
    {
        OAuthServer server(options);
        server.keepDirectory();
        added = server.registerClient(REDIRECT, "Added");
    }
    auto seen = OAuthClientStore(dir / "witness.json").load();
    // The 50 earlier clients and the added one, read through the second name: the write went into
    // the same file.
    EXPECT_EQ(seen.size(), 51u);
    EXPECT_EQ(seen.at(added).clientName(), "Added");
    // A strict parse of the raw bytes, because load tolerates an unfinished end and would not
    // prove that the array is closed.
    EXPECT_TRUE(Json::parse(platform::readFile(file)).is_array());
    EXPECT_EQ(platform::permissionBits(file), 0600u);

    // The last object cut short, as by a crash halfway through its append.
    std::filesystem::resize_file(file, fileSize(file) - 20);
    std::map<std::string, OAuthClientStatus> statuses;
    auto loaded = OAuthClientStore(file).load(&statuses);
    EXPECT_EQ(loaded.size(), 50u);
    EXPECT_FALSE(loaded.contains(added));
    std::string next;
    {
        OAuthServer server(options);
        server.keepDirectory();
        next = server.registerClient(REDIRECT, "Next");
        // A client from before the damage is still known to the server that started on the
        // shortened file.
        EXPECT_EQ(server.authorize(OAuthServer::authorizeParameters("client-3")).status, 200);
    }
    // This parse throws if the unfinished object is still in the file.
    Json whole = Json::parse(platform::readFile(file));
    ASSERT_TRUE(whole.is_array());
    // The 50 intact clients plus the one named Next. The client whose object was cut is gone for
    // good.
    EXPECT_EQ(whole.size(), 51u);
    EXPECT_TRUE(OAuthClientStore(file).load().contains(next));
    std::filesystem::remove_all(dir);
}

// The largest registrations fill the table's byte bound long before its count: past it the
// oldest unused ones make room, and the file stays within about twice the bound.
TEST(ClientRegistrationTest, TheStoredSizeOfAllRegistrationsIsBounded) {
    OAuthServer server;
    std::string body = largestRegistration(0);
    // The size is the same for each n, because the padding takes up the differing digits. One body
    // can therefore stand for all of them.
    std::size_t each = body.size();
    // Forty more registrations than fit in the bound when each is counted at the size of its
    // request body.
    std::size_t count = McpOAuthHandler::MAX_STORE_BYTES / each + 40;
    // Makes sure the count limit cannot be what pushes clients out, which would leave the byte
    // bound untested.
    ASSERT_LT(count, McpOAuthHandler::MAX_CLIENTS);
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < count; ++i) {
        // One millisecond between registrations gives each its own time, so the first is plainly
        // the oldest.
        server.clock().advance(1);
        Reply reply = server.postJson("/oauth/register", largestRegistration(static_cast<int>(i)));
        ASSERT_EQ(reply.status, 201) << reply.body;
        ids.push_back(reply.json()["client_id"]);
    }
    EXPECT_EQ(server.authorize(OAuthServer::authorizeParameters(ids.front())).body,
              "invalid_request: Unknown client_id");
    // Rebuilds the last request to learn its first redirect URI, since authorization has to name
    // one that the client registered. The loop's final index was count - 1.
    std::string lastRedirect = Json::parse(largestRegistration(static_cast<int>(count - 1)))["redirect_uris"][0];
    EXPECT_EQ(server.authorize(OAuthServer::authorizeParameters(ids.back(), lastRedirect)).status, 200);
    std::filesystem::path file = server.stateDirectory() / "oauth-clients.json";
    EXPECT_LE(fileSize(file), 2 * McpOAuthHandler::MAX_STORE_BYTES + 128 * 1024);
    auto stored = OAuthClientStore(file).load();
    std::size_t kept = 0;
    for (const auto& [id, client] : stored)
        kept += OAuthClientStore::storedSize(client);
    // The clients read back from the file are held to the same limit as the file's size, twice the
    // bound and some slack, not to the bound itself.
    EXPECT_LE(kept, 2 * McpOAuthHandler::MAX_STORE_BYTES + 128 * 1024);
    EXPECT_TRUE(stored.contains(ids.back()));
}

TEST(ClientRegistrationTest, BodiesAreBoundedAndSoAreRegistrations) {
    OAuthServer server;
    // The name alone is 70 KiB, so it exceeds its own bound as well. The answer is still 413 and
    // not 400: the size of the body is judged before its content.
    std::string big = Json({{"client_name", std::string(70 * 1024, 'x')}, {"redirect_uris", {REDIRECT}}}).dump();
    Reply reply = server.postJson("/oauth/register", big);
    EXPECT_EQ(reply.status, 413);
    EXPECT_EQ(reply.json()["error"], "invalid_request");
    // A chunked body announces no length and is cut off once it passes the bound.
    httplib::Client client("127.0.0.1", server.port());
    auto chunked = client.Post(
        "/oauth/register",
        [&](std::size_t offset, httplib::DataSink& sink) {
            // The provider is called again and again with the number of bytes sent so far. It
            // hands out at most 8192 at a time, so a body of a little over 71680 bytes takes nine
            // calls, and the call after them ends it.
            if (offset < big.size()) {
                sink.write(big.data() + offset, std::min<std::size_t>(8192, big.size() - offset));
            } else {
                sink.done();
            }
            // Returning true keeps the transfer going; false would make the client give up.
            return true;
        },
        "application/json");
    // Without a response there is nothing to dereference below. A server that dropped the
    // connection without answering would fail here.
    ASSERT_TRUE(chunked);
    EXPECT_EQ(chunked->status, 413);
    // A body just under the bound is read.
    std::string fits =
        Json({{"software_statement", std::string(60 * 1024, 'x')}, {"redirect_uris", {REDIRECT}}}).dump();
    // The 60 KiB sit in software_statement because client_name has a bound of its own; the extra
    // member does not stand in the way of registering.
    EXPECT_EQ(server.postJson("/oauth/register", fits).status, 201);
    // The parts of a registration have bounds of their own.
    struct Oversized {
        Json body;
        const char* error;
    };
    // Each row goes past one bound: a name one byte too long, eleven redirect URIs where ten are
    // allowed, and a URI longer than the limit by REDIRECT and the question mark. The eleven are
    // equal and would collapse to one, so the refusal shows that they are counted as sent.
    for (const Oversized& c :
         {Oversized{{{"client_name", std::string(McpOAuthHandler::MAX_CLIENT_NAME_BYTES + 1, 'n')},
                     {"redirect_uris", {REDIRECT}}},
                    "invalid_client_metadata"},
          Oversized{{{"redirect_uris", Json::array({REDIRECT, REDIRECT, REDIRECT, REDIRECT, REDIRECT, REDIRECT,
                                                    REDIRECT, REDIRECT, REDIRECT, REDIRECT, REDIRECT})}},
                    "invalid_redirect_uri"},
          Oversized{{{"redirect_uris",
                      {std::string(REDIRECT) + "?" + std::string(McpOAuthHandler::MAX_REDIRECT_URI_BYTES, 'q')}}},
                    "invalid_redirect_uri"}}) {
        Reply reply = server.postJson("/oauth/register", c.body.dump());
        EXPECT_EQ(reply.status, 400) << c.error;
        EXPECT_EQ(reply.json()["error"], c.error);
    }
    // Registering grants no access: a request that carries no token is still turned away.
    EXPECT_FALSE(server.handler().acceptsAccessToken(std::nullopt));
}

}  // namespace
}  // namespace mcp::oauth::test

namespace mcp::oauth::test {
namespace {

// Eight registrations at once. If two of them overwrote each other's addition, the file would hold
// fewer than eight clients.
TEST(ConcurrentRegistrationTest, TheFileHoldsEveryClient) {
    OAuthServer server;
    std::vector<std::thread> threads;
    // Sized before the threads start, so each writes its own element and the vector never
    // reallocates beneath them.
    std::vector<std::string> ids(8);
    for (std::size_t i = 0; i < ids.size(); ++i)
        threads.emplace_back([&, i] { ids[i] = server.registerClient(REDIRECT, "Client " + std::to_string(i)); });
    // The ids and the file are complete only after all threads have finished; reading ids earlier
    // would be a data race.
    for (auto& thread : threads)
        thread.join();
    auto stored = OAuthClientStore(server.stateDirectory() / "oauth-clients.json").load();
    EXPECT_EQ(stored.size(), ids.size());
    for (const std::string& id : ids)
        EXPECT_TRUE(stored.contains(id)) << id;
}

}  // namespace
}  // namespace mcp::oauth::test
