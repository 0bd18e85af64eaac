// fernwick_register, fernwick_register_poll, fernwick_status and fernwick_revoke_device over a
// Fernwick service with a device store in a directory of the test, against our fake Fernwick
// server on 127.0.0.1.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mcp/fernwick/AbstractDeviceStore.h"
#include "mcp/fernwick/FernwickService.h"
#include "mcp/toolset/McpToolHandlers.h"
#include "mcp/toolset/McpToolset.h"
#include "platform/Clock.h"
#include "platform/Environment.h"
#include "support/FakeFernwick.h"
#include "support/ScopedEnvironment.h"
#include "support/SshdPeer.h"
#include "support/TempDir.h"

namespace mcp::toolset {
namespace {

using test_support::ScopedEnvironment;

using test_support::FakeFernwick;
using test_support::TempDir;

// Reads the first content block. The at(0) throws when a result has no content, so a handler that
// answered without any text would end the test there.
std::string text(const CallToolResult& result) {
    return result.content.at(0)["text"].get<std::string>();
}

// Keys come back in iteration order. The lists the tests compare with are not alphabetical, so
// those checks pin the order in which a handler adds its keys as well as which keys exist.
std::vector<std::string> keysOf(const Json& map) {
    std::vector<std::string> keys;
    for (auto it = map.begin(); it != map.end(); ++it)
        keys.push_back(it.key());
    return keys;
}

// A service over a store of its own. Its waits move a manual clock that starts at the real time
// (the fake server checks the proofs' iat), so a poll that runs out of time ends at once.
class TestService {
public:
    // The lambda replaces real sleeping: a wait of 5000 ms moves clock_ on by 5000 and returns at
    // once. It holds this, so the object must stay where it was built; a copy or move would leave
    // the lambda advancing the old object's clock.
    TestService()
        : clock_(
              std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                  .count()),
          service_(std::make_shared<fernwick::FernwickDeviceStore>(
                       dir_.path(), std::string(fernwick::FernwickDeviceStore::KEYSTORE_FILE)),
                   clock_, [this](std::chrono::milliseconds wait) { clock_.advance(wait.count()); }) {}

    fernwick::FernwickService& service() { return service_; }
    const std::filesystem::path& dir() const { return dir_.path(); }

    // Looks the handler up by tool name and runs it directly. The handle registry is new and empty
    // for each call, so what one call leaves for the next goes through service_, which is how a
    // registration made by one tool is seen by another.
    CallToolResult call(const std::string& tool, const Json& arguments) {
        support::HandleRegistry registry;
        return McpToolset::fernwickHandlers().at(tool)(arguments, registry, service_);
    }
    // A call that must succeed; its result map.
    Json ok(const std::string& tool, const Json& arguments) {
        CallToolResult result = call(tool, arguments);
        // This check does not stop the test, so the next line must cope with an error too: it
        // returns an empty object instead of dereferencing structuredContent, which the error
        // cases below expect to be absent.
        EXPECT_FALSE(result.isError) << tool << ": " << text(result);
        return result.isError ? Json::object() : *result.structuredContent;
    }

private:
    // Declaration order matters. service_ is built from the directory's path and from clock_, so
    // both must come before it; destruction runs in reverse, so the service is gone before its
    // directory and clock.
    TempDir dir_{"fernwick-tools-store"};
    platform::ManualClock clock_;
    fernwick::FernwickService service_;
};

// One fake server serves the whole suite, while each test gets a new fixture and so a new, empty
// device store. Settings made on the server therefore outlast a test; registrations in the store
// do not.
class FernwickToolsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { fake = std::make_unique<FakeFernwick>(); }
    static void TearDownTestSuite() { fake.reset(); }
    // Runs even when a failed ASSERT has left the test early, so a forced revoke status cannot
    // leak into the next test through the shared server.
    void TearDown() override { fake->control({{"revokeStatus", nullptr}}); }

    // Registers this test's device with the fake server: started, then polled to the end.
    Json registerDevice() {
        // The deviceCode from the first answer is the link between the two calls. The poll is
        // given neither setDefault nor the verification details, so callers also see what the tool
        // does without them.
        Json started = service_.ok("fernwick_register", {{"serverUrl", fake->url()}});
        return service_.ok("fernwick_register_poll", {{"serverUrl", fake->url()},
                                                      {"deviceCode", started["deviceCode"]},
                                                      {"pollIntervalSeconds", 1},
                                                      {"maxWaitSeconds", 10}});
    }

    static inline std::unique_ptr<FakeFernwick> fake;
    // GoogleTest runs SetUpTestSuite before it constructs a fixture, so fake is normally set here;
    // the test for null keeps the initializer from dereferencing an empty pointer. Both
    // environment members stand before service_, so they are in place when the service is built
    // and outlive it.
    ScopedEnvironment caFile_{"MCP_FERNWICK_CA_FILE", fake ? std::optional(fake->caFile()) : std::nullopt};
    // The refusals of ignoreSslTrust expected below depend on this variable, so a value from the
    // developer's shell must not reach the tests.
    ScopedEnvironment insecure_{"MCP_ALLOW_INSECURE_TLS", std::nullopt};
    TestService service_;
};

TEST_F(FernwickToolsTest, BadInputIsAToolErrorOfTheToolNeverAFailureThatLeavesIt) {
    // Nothing listens here, so an argument that slipped through would show as a connect failure.
    const test_support::ClosedPort nothing;
    const std::string closed = nothing.url("https");
    const std::string refusal =
        "ignoreSslTrust is refused: the operator has not allowed unverified TLS (set MCP_ALLOW_INSECURE_TLS=true)";
    struct Case {
        const char* tool;
        Json arguments;
        std::string expected;  // the whole text, or its start when it ends in "..."
    };
    // Rows cover missing, null, blank and out-of-range arguments for each tool. The limit on
    // pollIntervalSeconds is the smaller of 600 and the wait: 30 with a maxWaitSeconds of 20 is
    // refused with "at most 20". Numbers may also arrive as text, as "99999999999" does, and
    // 1.5e300 must be refused rather than converted, since no integer type could hold it.
    const std::vector<Case> cases = {
        {"fernwick_register", Json::object(), "fernwick_register failed: Missing required argument: serverUrl"},
        {"fernwick_register", Json::array({1, 2}), "fernwick_register failed: Missing required argument: serverUrl"},
        {"fernwick_register", {{"serverUrl", " "}}, "fernwick_register failed: Blank argument: serverUrl"},
        {"fernwick_register",
         {{"serverUrl", nullptr}},
         "fernwick_register failed: Missing required argument: serverUrl"},
        {"fernwick_register",
         {{"serverUrl", closed}, {"pollIntervalSeconds", "soon"}},
         "fernwick_register failed: pollIntervalSeconds must be an integer of at most 600"},
        {"fernwick_register",
         {{"serverUrl", closed}, {"maxWaitSeconds", "99999999999"}},
         "fernwick_register failed: maxWaitSeconds must be an integer of at most 86400"},
        // An interval past the wait would sleep through it before the first poll.
        {"fernwick_register",
         {{"serverUrl", closed}, {"pollIntervalSeconds", 1.5e300}},
         "fernwick_register failed: pollIntervalSeconds must be an integer of at most 600"},
        {"fernwick_register",
         {{"serverUrl", closed}, {"pollIntervalSeconds", 30}, {"maxWaitSeconds", 20}},
         "fernwick_register failed: pollIntervalSeconds must be an integer of at most 20"},
        {"fernwick_register", {{"serverUrl", "ftp://[::1"}}, "fernwick_register failed: ..."},
        {"fernwick_register",
         {{"serverUrl", closed}, {"ignoreSslTrust", true}},
         "fernwick_register failed: " + refusal},
        {"fernwick_register", {{"serverUrl", closed}}, "fernwick_register failed: ..."},
        {"fernwick_register_poll", Json::object(),
         "fernwick_register_poll failed: Missing required argument: serverUrl"},
        {"fernwick_register_poll",
         {{"serverUrl", closed}},
         "fernwick_register_poll failed: Missing required argument: deviceCode"},
        {"fernwick_register_poll",
         {{"serverUrl", closed}, {"deviceCode", ""}},
         "fernwick_register_poll failed: Blank argument: deviceCode"},
        {"fernwick_register_poll",
         {{"serverUrl", closed}, {"deviceCode", "d"}, {"maxWaitSeconds", "long"}},
         "fernwick_register_poll failed: maxWaitSeconds must be an integer of at most 86400"},
        {"fernwick_register_poll",
         {{"serverUrl", closed}, {"deviceCode", "d"}, {"ignoreSslTrust", "TRUE"}},
         "fernwick_register_poll failed: " + refusal},
        {"fernwick_revoke_device", Json::object(),
         "fernwick_revoke_device failed: Missing required argument: deviceId"},
        {"fernwick_revoke_device", {{"deviceId", "\t"}}, "fernwick_revoke_device failed: Blank argument: deviceId"},
        // No server given and none stored as the default.
        {"fernwick_revoke_device",
         {{"deviceId", "d"}},
         "fernwick_revoke_device failed: No server specified and no default server configured. Run 'fernwick init "
         "<server>' first."},
        {"fernwick_revoke_device",
         {{"serverUrl", closed}, {"deviceId", "d"}, {"ignoreSslTrust", true}},
         "fernwick_revoke_device failed: ..."},
        {"fernwick_status", {{"serverUrl", "ftp://[::1"}}, "fernwick_status failed: ..."},
    };
    for (const Case& c : cases) {
        // Real time, not the service's manual clock, so that a handler that truly blocks is
        // noticed.
        const auto start = std::chrono::steady_clock::now();
        CallToolResult result;
        try {
            result = service_.call(c.tool, c.arguments);
        } catch (const std::exception& e) {
            // An exception is recorded and the loop goes on, so one bad row does not hide the rows
            // after it.
            ADD_FAILURE() << c.tool << " " << c.arguments.dump() << " let a failure out: " << e.what();
            continue;
        }
        // Fatal, because the checks that follow read the result as an error message.
        ASSERT_TRUE(result.isError) << c.tool << " " << c.arguments.dump() << ": " << text(result);
        EXPECT_FALSE(result.structuredContent) << c.tool;
        const std::string message = text(result);
        if (c.expected.ends_with("...")) {
            // Drops the three dots: "fernwick_register failed: ..." leaves a prefix of 26
            // characters, and the message must be longer than that, so an error with no reason
            // after the colon fails.
            const std::string prefix = c.expected.substr(0, c.expected.size() - 3);
            EXPECT_TRUE(message.starts_with(prefix) && message.size() > prefix.size())
                << c.tool << " " << c.arguments.dump() << ": " << message;
        } else {
            EXPECT_EQ(message, c.expected) << c.tool << " " << c.arguments.dump();
        }
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << c.arguments.dump();
    }
    // None of it stored anything or named a default server.
    EXPECT_EQ(service_.ok("fernwick_status", Json::object()), (Json{{"registrations", Json::array()}}));
}

TEST_F(FernwickToolsTest, RegisterWithoutWaitingAnswersTheCodesOnly) {
    // Blank texts are as good as absent: the server is asked with the defaults.
    Json started = service_.ok("fernwick_register", {{"serverUrl", fake->url()}, {"clientId", " "}, {"scope", ""}});
    // An exact list, so a keyId or a token expiry appearing before approval would fail here.
    EXPECT_EQ(keysOf(started),
              (std::vector<std::string>{"status", "server", "verificationUri", "userCode", "deviceCode", "message"}));
    EXPECT_EQ(started["status"], "authorization_pending");
    EXPECT_EQ(started["server"], fake->url());
    EXPECT_TRUE(started["verificationUri"].get<std::string>().starts_with(fake->url() + "/device"))
        << started["verificationUri"];
    EXPECT_FALSE(started["userCode"].get<std::string>().empty());
    EXPECT_FALSE(started["deviceCode"].get<std::string>().empty());
    EXPECT_EQ(started["message"],
              "Open verificationUri, complete approval, then call fernwick_register_poll with deviceCode.");

    // Earlier tests use the same server, so the loop keeps the last matching request, the one this
    // test sent. A default-constructed json is null, which is how the ASSERT tells that no request
    // matched.
    nlohmann::json asked;
    for (const auto& request : fake->requests())
        if (request["path"] == "/oauth2/device_authorization") asked = request;
    ASSERT_FALSE(asked.is_null());
    const std::string body = asked["body"];
    // Searches for a substring, so the order of the form's parameters is free. The clientId sent
    // above was a single space, yet the server must see fernwick-cli.
    EXPECT_NE(body.find("client_id=fernwick-cli"), std::string::npos) << body;
    EXPECT_NE(body.find("scope=signing"), std::string::npos) << body;

    // Nothing is stored before the device is authorised.
    EXPECT_EQ(service_.ok("fernwick_status", Json::object()), (Json{{"registrations", Json::array()}}));
}

TEST_F(FernwickToolsTest, PollAndWaitingRegisterEndAuthorizedAndStatusListsTheRegistration) {
    Json authorized = registerDevice();
    // verificationUri and userCode are present although registerDevice does not pass them to the
    // poll; only the keys are checked here, not those two values.
    EXPECT_EQ(keysOf(authorized),
              (std::vector<std::string>{"status", "server", "verificationUri", "userCode", "deviceCode", "message",
                                        "accessTokenExpiresAt", "keyId", "defaultServerUpdated"}));
    EXPECT_EQ(authorized["status"], "authorized");
    EXPECT_EQ(authorized["message"], "Device authorized and credentials saved.");
    EXPECT_EQ(authorized["server"], fake->url());
    // No setDefault was given and the store was empty, so the first registration makes its server
    // the default. The revoke test relies on this.
    EXPECT_EQ(authorized["defaultServerUpdated"], true);
    ASSERT_TRUE(authorized["keyId"].is_string());
    EXPECT_TRUE(authorized["accessTokenExpiresAt"].is_number_integer());

    Json status = service_.ok("fernwick_status", Json::object());
    // Fatal, because entry below refers to the first element of this list.
    ASSERT_EQ(status["registrations"].size(), 1u) << status.dump();
    const Json& entry = status["registrations"][0];
    EXPECT_EQ(entry["server"], fake->url());
    EXPECT_EQ(entry["default"], true);
    EXPECT_EQ(entry["registered"], true);
    EXPECT_EQ(entry["accessTokenStatus"], "valid");
    EXPECT_EQ(entry["keyId"], authorized["keyId"]);
    EXPECT_EQ(service_.ok("fernwick_status", {{"serverUrl", fake->url()}})["registrations"], status["registrations"]);

    // Waiting in the one call goes through the same polling.
    TestService other;
    // The second service has a store of its own, so it registers as a new device and its keyId
    // must differ from the first one's.
    Json waited = other.ok("fernwick_register", {{"serverUrl", fake->url()},
                                                 {"waitForAuthorization", true},
                                                 {"pollIntervalSeconds", 1},
                                                 {"setDefault", false}});
    EXPECT_EQ(waited["status"], "authorized");
    EXPECT_NE(waited["keyId"], authorized["keyId"]);
}

TEST_F(FernwickToolsTest, EveryEndOfTheAuthorisationIsANormalResult) {
    // The script is the list of token answers the fake server gives for one device code, in order;
    // status and message are what the poll must report for it.
    struct Case {
        Json script;
        std::string status;
        std::string message;
    };
    const std::vector<Case> cases = {
        {Json::array({{{"status", 400}, {"body", {{"error", "access_denied"}}}}}), "access_denied",
         "Authorization was denied by the user."},
        {Json::array({{{"status", 400}, {"body", {{"error", "expired_token"}}}}}), "expired_token",
         "Authorization code expired. Re-run fernwick_register."},
        {Json::array({{{"status", 400}, {"body", {{"error", "server_on_fire"}}}}}), "error",
         "Unexpected registration error: server_on_fire"},
        // Still pending when the wait is over (5 s at least, on the test's clock).
        {Json::array({{{"status", 400}, {"body", {{"error", "authorization_pending"}}}},
                      {{"status", 400}, {"body", {{"error", "slow_down"}}}},
                      {{"status", 400}, {"body", {{"error", "authorization_pending"}}}},
                      {{"status", 400}, {"body", {{"error", "authorization_pending"}}}},
                      {{"status", 400}, {"body", {{"error", "authorization_pending"}}}},
                      {{"status", 400}, {"body", {{"error", "authorization_pending"}}}},
                      {{"status", 400}, {"body", {{"error", "authorization_pending"}}}}}),
         "authorization_pending",
         "Authorization still pending. Complete approval and call fernwick_register_poll again."},
    };
    for (const Case& c : cases) {
        // Each case starts its own registration because scripts are kept by device code. The order
        // is fixed: the code must be known before the script can be set, and the script must be
        // set before the poll asks.
        Json started = service_.ok("fernwick_register", {{"serverUrl", fake->url()}});
        fake->control({{"deviceScript", {{started["deviceCode"].get<std::string>(), c.script}}}});
        Json ended = service_.ok("fernwick_register_poll", {{"serverUrl", fake->url()},
                                                            {"deviceCode", started["deviceCode"]},
                                                            {"verificationUri", started["verificationUri"]},
                                                            {"userCode", started["userCode"]},
                                                            {"pollIntervalSeconds", 1},
                                                            {"maxWaitSeconds", 1}});
        // These go through ok, so a denial, an expired code, an unknown error and a timeout must
        // each arrive as a result map and not as a tool error.
        EXPECT_EQ(ended["status"], c.status);
        EXPECT_EQ(ended["message"], c.message);
        EXPECT_EQ(ended["deviceCode"], started["deviceCode"]) << c.status;
        // Nothing was issued, so the keys that describe credentials must be absent, not merely
        // null.
        EXPECT_FALSE(ended.contains("keyId")) << c.status;
        EXPECT_FALSE(ended.contains("accessTokenExpiresAt")) << c.status;
    }
    EXPECT_EQ(service_.ok("fernwick_status", Json::object()), (Json{{"registrations", Json::array()}}));
}

TEST_F(FernwickToolsTest, RevokeReportsTheServersAnswer) {
    const Json device = registerDevice();
    ASSERT_EQ(device["status"], "authorized") << device.dump();
    const std::string keyId = device["keyId"];
    // Leaves out serverUrl, so each call goes to the default server that registerDevice stored. It
    // uses ok, so even a 404 or 500 from the server must be a normal result with revoked set to
    // false.
    auto revoke = [&](const std::string& deviceId) {
        return service_.ok("fernwick_revoke_device", {{"deviceId", deviceId}});
    };

    EXPECT_EQ(revoke("no-such-device"), (Json{{"deviceId", "no-such-device"},
                                              {"httpStatus", 404},
                                              {"revoked", false},
                                              {"message", "Device not found."}}));
    // Forces a failure for a device that does exist. The same keyId is revoked again afterwards,
    // so a failed attempt must leave the stored registration usable.
    fake->control({{"revokeStatus", 500}});
    EXPECT_EQ(revoke(keyId), (Json{{"deviceId", keyId},
                                   {"httpStatus", 500},
                                   {"revoked", false},
                                   {"message", "Unexpected revoke status from server."}}));
    // Null lifts the forced status, so the server answers for itself again. The success result is
    // compared whole and has no message key, unlike the two failures.
    fake->control({{"revokeStatus", nullptr}});
    // The default server is the one registered; the device is this store's own.
    EXPECT_EQ(revoke(keyId), (Json{{"deviceId", keyId}, {"httpStatus", 204}, {"revoked", true}}));

    // Collects the DELETE requests so that the last one, from the successful revoke, can be
    // examined. The ASSERT must come first, since back() on an empty array is undefined.
    nlohmann::json deletes = nlohmann::json::array();
    for (const auto& request : fake->requests())
        if (request["method"] == "DELETE") deletes.push_back(request);
    ASSERT_FALSE(deletes.empty());
    // The keyId reported at registration is also the device id in the path.
    EXPECT_EQ(deletes.back()["path"], "/api/v1/devices/" + keyId);
    // The fake server's own verdict on the proof sent with the request. It depends on the manual
    // clock having started at the real time, since the server checks iat.
    EXPECT_EQ(deletes.back()["dpopValid"], true);
}

}  // namespace
}  // namespace mcp::toolset
