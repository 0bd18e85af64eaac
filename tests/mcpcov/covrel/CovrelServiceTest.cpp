// The Covrel service against the fake Covrel server: registration by the device flow, the
// stored registration, device removal and the three assessment exchanges.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "mcpcov/covrel/CovrelService.h"
#include "mcpcov/covrel/CovrelTestSupport.h"
#include "platform/Errors.h"
#include "platform/Files.h"
#include "support/ScopedEnvironment.h"
#include "support/SshdPeer.h"

namespace mcpcov::covrel::test {
namespace {

using nlohmann::json;

// Adds only a suite name to the fake server's fixture. Its tests make their own Workspace and
// begin without a registration; AssessmentTest derives from it for tests that need a registered
// device.
class CovrelServiceTest : public FakeCovrelSuite {};

// Turns a failure into its text so that a test can compare it. The marker for a call that returned
// differs from the empty string, which an exception with an empty message gives.
std::string failureOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "<no failure>";
}

// Binary mode keeps line ends and encrypted bytes as they are. A file that cannot be opened reads
// as empty, so a check that something is not in the text needs a separate check that the file
// exists.
std::string readText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(CovrelServiceTest, RegistrationWithoutWaitingStoresOnlyTheDirectories) {
    Workspace w;
    // The address is given with a trailing slash, and result.server comes back without it. That
    // normalised form is what names the server's directory.
    const RegistrationResult result = w.service().registerDevice(
        fake->url() + "/", "tolvane-ssh-mcp-cov", "commands:assess", std::nullopt, 5, 600, false, false, true);
    EXPECT_EQ(result.status, "authorization_pending");
    EXPECT_EQ(result.server, fake->url());
    EXPECT_EQ(result.message,
              "Open verificationUri, complete approval, then call covrel_register_poll with deviceCode.");
    EXPECT_FALSE(result.deviceCode.empty());
    EXPECT_NE(result.verificationUri.find("user_code="), std::string::npos);
    // These are optionals, so the check is that none of them is set: a defaultServerUpdated
    // holding false would fail here too.
    EXPECT_FALSE(result.keyId || result.accessTokenExpiresAt || result.defaultServerUpdated);
    // Starting a flow makes the server's directory but writes no key, credentials or default
    // server into the store, since nothing has been approved yet.
    const auto directory = w.store().serverDirectory(result.server);
    EXPECT_TRUE(std::filesystem::is_directory(directory));
    EXPECT_TRUE(std::filesystem::is_empty(directory));
    EXPECT_FALSE(std::filesystem::exists(w.base() / "defaults.json"));
    EXPECT_TRUE(w.sleeps().empty());
}

TEST_F(CovrelServiceTest, WaitingRegistrationHonoursIntervalAndSlowDown) {
    fake->control(
        {{"deviceScript",
          {{"*", json::array({pending(), {{"status", 400}, {"body", {{"error", "slow_down"}}}}, pending()})}}}});
    Workspace w;
    // The script answers the first three polls for any device code; once it has run out, the fake
    // grants the tokens, so the fourth poll ends the wait.
    const RegistrationResult result = w.registerAt(fake->url(), false);
    EXPECT_EQ(result.status, "authorized");
    EXPECT_EQ(result.message, "Device authorized and credentials saved.");
    EXPECT_EQ(result.defaultServerUpdated, true);  // no default yet
    // The authorisation reply's interval (5 s) wins over the asked 1 s; slow_down adds 5 s.
    EXPECT_EQ(w.sleeps(), (std::vector<std::int64_t>{5000, 5000, 10000, 10000}));

    const auto directory = w.store().serverDirectory(result.server);
    EXPECT_TRUE(std::filesystem::exists(directory / "config.json"));
    EXPECT_TRUE(std::filesystem::exists(directory / "dpop-key.enc"));
    // The fake gives the key's own identifier as the device identifier, so the file, the listing
    // and the result can all be compared with keyId.
    EXPECT_EQ(readText(directory / "device-id.txt"), *result.keyId);
    EXPECT_EQ(w.store().getDefaultServer(), result.server);
    const auto entries = w.service().listRegistrations(std::nullopt);
    ASSERT_EQ(entries.size(), 1u);
    // Compared as text, so the order of the members in the listing counts as well as their values.
    EXPECT_EQ(entries[0].dump(), Json({{"server", result.server},
                                       {"default", true},
                                       {"registered", true},
                                       {"keyId", *result.keyId},
                                       {"accessTokenStatus", "valid"},
                                       {"accessTokenExpiresAt", *result.accessTokenExpiresAt},
                                       {"deviceId", *result.keyId}})
                                     .dump());
    for (const auto& poll : requestsTo("/oauth2/token"))
        EXPECT_TRUE(poll["dpopValid"].get<bool>());
}

TEST_F(CovrelServiceTest, PollOutcomesThatEndTheFlow) {
    struct Case {
        json reply;
        const char* status;
        const char* message;
    };
    // These replies end the flow at once. With an empty object as body there is no error code to
    // show, so the message stops after its colon.
    for (const Case& c : {Case{{{"status", 400}, {"body", {{"error", "access_denied"}}}},
                               "access_denied",
                               "Authorization was denied by the user."},
                          Case{{{"status", 400}, {"body", {{"error", "expired_token"}}}},
                               "expired_token",
                               "Authorization code expired. Re-run covrel_register."},
                          Case{{{"status", 400}, {"body", json::object()}}, "error", "Unexpected registration error: "},
                          Case{{{"status", 400}, {"body", {{"error", "invalid_grant"}}}},
                               "error",
                               "Unexpected registration error: invalid_grant"}}) {
        fake->control({{"deviceScript", {{"*", json::array({c.reply})}}}});
        Workspace w;
        const auto started = w.service().registerDevice(fake->url(), "c", "s", std::nullopt, 1, 60, false, false, true);
        // The flow was started without waiting and is polled in a separate call. Interval and
        // budget are both given as 0; the single reply ends the flow, so one pause is all there
        // is.
        const auto result =
            w.service().pollRegistration(fake->url(), "c", started.deviceCode, "", "", 0, 0, false, true);
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.message, c.message);
        EXPECT_EQ(w.sleeps(), std::vector<std::int64_t>{1000});  // pause at least 1 s
        // A flow that ends without approval must not leave credentials behind, or the server would
        // look registered.
        EXPECT_FALSE(std::filesystem::exists(w.store().serverDirectory(result.server) / "config.json"));
    }
    // Still pending at the deadline: a budget below 5 s waits 5 s.
    fake->control(
        {{"deviceScript",
          {{"*", json::array({pending(), pending(), pending(), pending(), pending(), pending(), pending()})}}}});
    Workspace w;
    const auto started = w.service().registerDevice(fake->url(), "c", "s", std::nullopt, 1, 60, false, false, true);
    // With an interval of 1 s the raised budget allows five polls. Seven pending replies are
    // scripted so that the script cannot run out and let the fake grant tokens within that time.
    const auto result = w.service().pollRegistration(fake->url(), "c", started.deviceCode, "v", "u", 1, 3, false, true);
    EXPECT_EQ(result.status, "authorization_pending");
    EXPECT_EQ(result.message, "Authorization still pending. Complete approval and call covrel_register_poll again.");
    EXPECT_EQ(w.sleeps().size(), 5u);
    // The address and code for the approval are handed back as the caller gave them, so a result
    // that is still pending carries what the next call needs.
    EXPECT_EQ(result.verificationUri, "v");
    EXPECT_EQ(result.userCode, "u");
}

TEST_F(CovrelServiceTest, APollAfterATimedOutOneKeepsTheKeyTheServerBoundTheCodeTo) {
    // An operator who checks for approval before giving it polls the same code twice: the second
    // call's polls must present the key the fake (like a strict server) bound the code to.
    fake->control({{"deviceScript", {{"*", json::array({pending(), pending(), pending(), pending(), pending()})}}}});
    Workspace w;
    const auto started = w.service().registerDevice(fake->url(), "c", "s", std::nullopt, 1, 60, false, false, true);
    // Five polls at 1 s use up the 5 s budget and the five scripted replies together. The next
    // call's first poll then finds the script finished and is granted the tokens, which makes six
    // polls in all.
    ASSERT_EQ(w.service().pollRegistration(fake->url(), "c", started.deviceCode, "", "", 1, 5, false, true).status,
              "authorization_pending");
    const auto result = w.service().pollRegistration(fake->url(), "c", started.deviceCode, "", "", 1, 5, false, true);
    ASSERT_EQ(result.status, "authorized") << result.message;
    const auto polls = requestsTo("/oauth2/token");
    ASSERT_EQ(polls.size(), 6u);
    for (const auto& poll : polls) {
        EXPECT_TRUE(poll["dpopValid"].get<bool>());
        // Compared with the key of the finished registration, so all six proofs have to come from
        // one key. A second call that made a new key would differ in the first five.
        EXPECT_EQ(poll.at("dpop").at("header").at("jwk").at("kid"), *result.keyId);
    }
    // A finished flow keeps no key: registering again starts with a new one.
    const RegistrationResult again = w.registerAt(fake->url(), false);
    ASSERT_EQ(again.status, "authorized") << again.message;
    EXPECT_NE(again.keyId, result.keyId);
}

TEST_F(CovrelServiceTest, ARestartResumesAPendingFlowWithTheKeyTheServerBoundTheCodeTo) {
    fake->control({{"deviceScript", {{"*", json::array({pending(), pending(), pending(), pending(), pending()})}}}});
    Workspace w;
    const auto started = w.service().registerDevice(fake->url(), "c", "s", std::nullopt, 1, 60, false, false, true);
    ASSERT_EQ(w.service().pollRegistration(fake->url(), "c", started.deviceCode, "", "", 1, 5, false, true).status,
              "authorization_pending");
    // The timed-out poll leaves its key on disk under a name of its own. It does not become
    // dpop-key.enc before approval, as that would replace the key of a registration still in use.
    const auto pendingKey = w.store().serverDirectory(started.server) / "pending-dpop-key.enc";
    ASSERT_TRUE(std::filesystem::exists(pendingKey));
    // Only the owner may read or write the key file.
    EXPECT_EQ(platform::permissionBits(pendingKey), 0600u);
    // The file is tied to one device code, yet the code must not be readable in it. The existence
    // check above matters here, because readText gives an empty text for an absent file.
    EXPECT_EQ(readText(pendingKey).find(started.deviceCode), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(w.store().serverDirectory(started.server) / "dpop-key.enc"));
    // The stored key answers only for its own code.
    EXPECT_FALSE(w.store().loadPendingDpopKey(started.server, started.deviceCode + "x"));
    // A delete for another code has to leave the file alone. The load that follows proves that it
    // did.
    w.store().deletePendingDpopKey(started.server, started.deviceCode + "x");
    ASSERT_TRUE(w.store().loadPendingDpopKey(started.server, started.deviceCode));

    // From here on the key can only come from the stored file.
    w.restart();
    // An empty script for this very code means no more pending replies, so the first poll after
    // the restart is granted the tokens.
    fake->control({{"deviceScript", {{started.deviceCode, json::array()}}}});
    const auto result = w.service().pollRegistration(fake->url(), "c", started.deviceCode, "", "", 1, 5, false, true);
    ASSERT_EQ(result.status, "authorized") << result.message;
    const auto polls = requestsTo("/oauth2/token");
    // Five polls from before the restart and one after it.
    ASSERT_EQ(polls.size(), 6u);
    for (const auto& poll : polls)
        EXPECT_EQ(poll.at("dpop").at("header").at("jwk").at("kid"), *result.keyId);
    // Success turns the pending key into the registration's key: the pending file is gone and the
    // signer loaded from the store has the identifier that the polls presented.
    EXPECT_FALSE(std::filesystem::exists(pendingKey));
    EXPECT_EQ(w.store().loadDpopSigner(result.server).getKeyId(), *result.keyId);
}

TEST_F(CovrelServiceTest, AFailedReEnrolmentKeepsTheWorkingRegistration) {
    Workspace w;
    const RegistrationResult registered = w.registerAt(fake->url());
    const auto directory = w.store().serverDirectory(registered.server);
    const auto pendingKey = directory / "pending-dpop-key.enc";
    // Runs a flow up to its timeout, so that a pending key lies beside the working registration,
    // and returns the device code for resuming it. It uses EXPECT checks because the ASSERT macros
    // return without a value and so cannot stand in a lambda that returns one.
    const auto startPending = [&] {
        fake->control(
            {{"deviceScript", {{"*", json::array({pending(), pending(), pending(), pending(), pending()})}}}});
        const auto started = w.service().registerDevice(fake->url(), "c", "s", std::nullopt, 1, 60, false, false, true);
        EXPECT_EQ(w.service().pollRegistration(fake->url(), "c", started.deviceCode, "", "", 1, 5, false, true).status,
                  "authorization_pending");
        EXPECT_TRUE(std::filesystem::exists(pendingKey));
        return started.deviceCode;
    };
    // A new flow drops the key of the one it replaces.
    startPending();
    // Starting the flow is enough to drop the old pending key; no poll is made. The old key
    // belongs to a device code that the new flow replaces.
    w.service().registerDevice(fake->url(), "c", "s", std::nullopt, 1, 60, false, false, true);
    EXPECT_FALSE(std::filesystem::exists(pendingKey));

    for (const char* refusal : {"access_denied", "expired_token"}) {
        const std::string deviceCode = startPending();
        // The restart makes the refused poll go through the stored pending key, the path on which
        // the wrong key file could be removed.
        w.restart();
        // The refusal is scripted for this one device code, so it reaches the resumed flow and no
        // other.
        fake->control(
            {{"deviceScript", {{deviceCode, json::array({{{"status", 400}, {"body", {{"error", refusal}}}}})}}}});
        EXPECT_EQ(w.service().pollRegistration(fake->url(), "c", deviceCode, "", "", 1, 5, false, true).status,
                  refusal);
        EXPECT_FALSE(std::filesystem::exists(pendingKey)) << refusal;
        // The refusal removes the pending key only. The key from the first registration still
        // loads, and the assessment below shows that its credentials still work with the server.
        EXPECT_EQ(w.store().loadDpopSigner(registered.server).getKeyId(), *registered.keyId) << refusal;
        const ConnectionAssessmentRequest request{"h.example",  22,   "root", true, false,
                                                  std::nullopt, true, false,  true};
        EXPECT_EQ(w.service().assessConnection(request).decision, "ALLOW") << refusal;
    }
}

// A try at a server that never starts a flow (nothing listens, or it drops the request) leaves
// no empty directory behind; one that did exist before stays.
TEST_F(CovrelServiceTest, AFailedRegistrationLeavesNoDirectoryBehind) {
    struct Case {
        const char* name;
        // True uses the fake's address and has it drop requests; false uses a port on which
        // nothing listens.
        bool down;
    };
    for (const Case& c : {Case{"nothing listens", false}, Case{"the server drops the request", true}}) {
        Workspace w;
        // Noted before the call, because the base directory may or may not exist at this point. A
        // failed call must leave it as it was.
        const bool baseExisted = std::filesystem::exists(w.base());
        const test_support::ClosedPort closed;
        const std::string url = c.down ? fake->url() : closed.url();
        fake->control({{"down", c.down}});
        EXPECT_NE(failureOf([&] { w.service().registerDevice(url, "c", "s", std::nullopt, 1, 5, false, false, true); }),
                  "<no failure>")
            << c.name;
        // The fake is brought back after each attempt, so that no later step or test inherits a
        // server that is down.
        fake->control({{"down", false}});
        EXPECT_FALSE(std::filesystem::exists(w.store().serverDirectory(CovrelDeviceStore::normalizeServer(url))))
            << c.name;
        EXPECT_EQ(std::filesystem::exists(w.base()), baseExisted) << c.name;

        // A server directory from an earlier flow is not this call's to remove.
        w.store().initServer(CovrelDeviceStore::normalizeServer(url));
        fake->control({{"down", c.down}});
        // The same failure again, but now the directory was there beforehand. Clean-up must cover
        // only what the call itself made, or a failed attempt could take away an earlier flow's
        // files.
        EXPECT_THROW(w.service().registerDevice(url, "c", "s", std::nullopt, 1, 5, false, false, true), std::exception);
        fake->control({{"down", false}});
        EXPECT_TRUE(std::filesystem::is_directory(w.store().serverDirectory(CovrelDeviceStore::normalizeServer(url))))
            << c.name;
    }
}

TEST_F(CovrelServiceTest, ServerUrlsNameSafeSeparateDirectories) {
    Workspace w;
    for (const char* url : {"http://example.com", "http://10.0.0.1:8080", "http://127.0.0.1.example.com"})
        EXPECT_EQ(failureOf([&] { w.service().registerDevice(url, "c", "s", std::nullopt, 1, 5, false, false, true); }),
                  "Plain http is allowed only for a loopback Covrel server; use https")
            << url;
    // The host part becomes a directory name, so one made of dots could point at the store itself
    // or above it. Other schemes, addresses with a path and plain file paths are refused as well.
    for (const char* url : {"https://..", "https://.", "https://../x", "ftp://host", "https://a/b", "/etc"})
        EXPECT_THROW(CovrelDeviceStore::normalizeServer(std::string(url)), platform::IllegalArgumentException) << url;
    // Plain http is accepted for loopback by name, by IPv4 and by IPv6 address; https is accepted
    // for a host that is not loopback.
    for (const char* url : {"http://localhost:1", "http://127.0.0.1:2", "http://[::1]:3", "https://example.com"})
        EXPECT_NO_THROW(CovrelDeviceStore::normalizeServer(std::string(url))) << url;
    // Without a scheme the address is taken as https, the trailing slash is dropped and the colon
    // before the port becomes an underscore.
    const auto https = w.store().serverDirectory(CovrelDeviceStore::normalizeServer(std::string("127.0.0.1:8443/")));
    const auto http =
        w.store().serverDirectory(CovrelDeviceStore::normalizeServer(std::string("http://127.0.0.1:8443")));
    EXPECT_EQ(https, w.base() / "127.0.0.1_8443");
    // The same host and port over http gets a directory of its own, directly under the base, so
    // the two never share keys or credentials.
    EXPECT_NE(http, https);
    EXPECT_EQ(http.parent_path(), w.base());
}

TEST_F(CovrelServiceTest, UnverifiedTlsNeedsTheOperatorsOptIn) {
    Workspace w;
    // The variable is unset for this test, so the result does not depend on the environment the
    // tests are run in.
    test_support::ScopedEnvironment off("MCP_ALLOW_INSECURE_TLS", std::nullopt);
    EXPECT_NE(failureOf([&] {
                  // The second flag asks for unverified TLS. The request alone is not enough, and
                  // the error has to name the variable that would permit it.
                  w.service().registerDevice(fake->url(), "c", "s", std::nullopt, 1, 5, false, true, true);
              }).find("MCP_ALLOW_INSECURE_TLS"),
              std::string::npos);
    // The refusal comes before the device flow sends anything.
    EXPECT_TRUE(requestsTo("/oauth2").empty());
}

// Starts each test with a registered device. That registration also sets the default server, which
// is why the assessment calls need not name one.
class AssessmentTest : public CovrelServiceTest {
protected:
    // The base goes first because registering needs the running fake. Clearing comes last, so that
    // the request counts in the tests cover only their own calls.
    void SetUp() override {
        CovrelServiceTest::SetUp();
        w.registerAt(fake->url());
        fake->control({{"clearRequests", true}});
    }
    Workspace w{CovrelService::Settings{1500}};
};

TEST_F(AssessmentTest, ExecutionAssessmentExchange) {
    // The body holds no expiresAt. The fake works it out from expiresInSeconds when it replies, so
    // the expiry lies in the future whenever the test is run.
    fake->control({{"executionReplies", json::array({{{"status", 200},
                                                      {"body",
                                                       {{"executionId", "e-7"},
                                                        {"assessmentId", "a-7"},
                                                        {"decision", "ALLOW"},
                                                        {"risk", "LOW"},
                                                        {"analysisStatus", "COMPLETE"},
                                                        {"reason", ""}}},
                                                      {"expiresInSeconds", 60}}})}});
    // The command ends in a space on purpose: the server has to judge exactly what would be run,
    // so the text must arrive untrimmed.
    const auto result = w.service().assessExecution("ssh-1", "uname -a ", json{{"targetPort", 22}});
    EXPECT_EQ(result.executionId, "e-7");
    // An empty reason is kept as the server sent it. The default text is only for a reply without
    // the member.
    EXPECT_EQ(result.reason, "");
    ASSERT_TRUE(result.expiresAt);
    EXPECT_GT(*result.expiresAt, std::chrono::system_clock::now());

    const auto requests = requestsTo("/api/v1/executions/assess");
    ASSERT_EQ(requests.size(), 1u);
    const json& request = requests[0];
    EXPECT_TRUE(request["dpopValid"].get<bool>());
    // The proof is bound to the full address of the endpoint, so one made for another path would
    // not match.
    EXPECT_EQ(request["dpop"]["claims"]["htu"], fake->url() + "/api/v1/executions/assess");
    const json body = json::parse(request["body"].get<std::string>());
    EXPECT_EQ(body["sessionId"], "ssh-1");
    EXPECT_EQ(body["command"], "uname -a ");
    EXPECT_EQ(body["context"], json({{"targetPort", 22}}));
    // One identifier is sent both as header and in the body, so the two can be matched on the
    // server's side.
    EXPECT_EQ(request["headers"]["X-Request-ID"], body["clientRequestId"]);
    EXPECT_TRUE(request["headers"]["Authorization"].get<std::string>().starts_with("DPoP "));
    EXPECT_EQ(request["headers"]["Content-Type"], "application/json");

    w.service().assessExecution("ssh-1", "id", json::object());
    const auto both = requestsTo("/api/v1/executions/assess");
    // The identifier belongs to a single request: a second assessment in the same session gets a
    // new one.
    EXPECT_NE(json::parse(both[0]["body"].get<std::string>())["clientRequestId"],
              json::parse(both[1]["body"].get<std::string>())["clientRequestId"]);
}

TEST_F(AssessmentTest, ExecutionFailuresGiveTheServersTextOrOursAndNeverHang) {
    struct Case {
        const char* name;
        json reply;
        std::string message;  // empty: only that it fails
    };
    // More than the client is willing to read, so the reply fails as an input error although its
    // status is 200.
    const std::string big(1100000, 'x');
    // The detail text comes first, then error_description if detail is null, and our own text when
    // the body is empty. A body that cannot be read as JSON is reported as such whatever the
    // status: the 502 page gives the JSON error, not a gateway message. A 204 passes as an empty
    // object and fails at the first required member.
    for (const Case& c : {
             Case{"detail", {{"status", 403}, {"body", {{"detail", "blocked by policy"}}}}, "blocked by policy"},
             Case{"description",
                  {{"status", 403}, {"body", {{"detail", nullptr}, {"error_description", "nope"}}}},
                  "nope"},
             Case{"empty detail", {{"status", 403}, {"body", {{"detail", ""}}}}, ""},
             Case{"number detail", {{"status", 403}, {"body", {{"detail", 42}}}}, "42"},
             Case{"no body", {{"status", 500}}, "Covrel request failed."},
             Case{"html",
                  {{"status", 502}, {"body", "<html>bad gateway</html>"}},
                  "The Covrel server's reply is not well-formed JSON (byte 1)"},
             Case{"2xx not json",
                  {{"status", 200}, {"body", "ok"}},
                  "The Covrel server's reply is not well-formed JSON (byte 1)"},
             Case{"2xx number out of range",
                  {{"status", 200}, {"body", R"({"executionId":"e","risk":-1e400})"}},
                  "The Covrel server's reply holds JSON this node cannot read (error 406)"},
             Case{"403 number out of range",
                  {{"status", 403}, {"body", R"({"detail":1e400})"}},
                  "The Covrel server's reply holds JSON this node cannot read (error 406)"},
             Case{"redirect",
                  {{"status", 302}, {"headers", {{"Location", "/elsewhere"}}}, {"body", ""}},
                  "Covrel request failed."},
             Case{"204", {{"status", 204}}, "Missing expected field: executionId"},
             Case{"too big", {{"status", 200}, {"body", big}}, ""},
             Case{"stall", {{"status", 200}, {"delayMs", 5000}, {"body", json::object()}}, ""},
         }) {
        fake->control({{"executionReplies", json::array({c.reply})}});
        const auto started = std::chrono::steady_clock::now();
        std::string message = "<no failure>";
        try {
            w.service().assessExecution("s", "id", json::object());
        } catch (const platform::IllegalStateException& e) {
            message = e.what();
        } catch (const platform::IOException& e) {
            // Transport failures get a prefix, so that the checks below can tell them from
            // failures that came out of a reply.
            message = std::string("io: ") + e.what();
        }
        // The stalled reply takes 5 s, so a client that waited for it would exceed this bound.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4)) << c.name;
        // This case really expects an empty message, which the table otherwise uses for an input
        // error, so it is picked out by name.
        if (std::string(c.name) == "empty detail")
            EXPECT_EQ(message, "") << c.name;
        else if (!c.message.empty())
            EXPECT_EQ(message, c.message) << c.name;
        else
            EXPECT_TRUE(message.starts_with("io: ")) << c.name << ": " << message;
    }
    // The 302 is reported as a failure and its Location is not followed, so the proof and token
    // are not sent on to another address.
    EXPECT_TRUE(requestsTo("/elsewhere").empty());
}

TEST_F(AssessmentTest, OutcomeReportExchange) {
    const auto now = std::chrono::system_clock::now();
    const ExecutionOutcome outcome{"report-1", "SUCCEEDED", now, now + std::chrono::milliseconds(20),
                                   0,          5,           0,   std::nullopt};
    fake->control({{"resultReplies", json::array({{{"status", 200}, {"body", "accepted"}}})}});
    // For a report, a 2xx status is what counts. The body here is not JSON, which would fail an
    // assessment, yet the call succeeds and returns null.
    EXPECT_TRUE(w.service().reportExecutionResult(std::string("e-9"), outcome).is_null());
    const auto reports = requestsTo("/api/v1/executions/e-9/result");
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_TRUE(reports[0]["dpopValid"].get<bool>());
    const json body = json::parse(reports[0]["body"].get<std::string>());
    // The posted body is the payload of resultPayload with nothing added on the way.
    EXPECT_EQ(body, CovrelService::resultPayload(outcome));
    const std::string requestId = reports[0]["headers"]["X-Request-ID"];
    // The request identifier has the length of a UUID's text and is separate from the reportId,
    // which stays in the body to identify the report itself.
    EXPECT_EQ(requestId.size(), 36u);
    EXPECT_NE(requestId, "report-1");

    // An accepted report whose reply holds a number no double takes is still delivered, not failed
    // (and so not sent again).
    fake->control({{"resultReplies", json::array({{{"status", 200}, {"body", R"({"received":1e400})"}}})}});
    EXPECT_TRUE(w.service().reportExecutionResult(std::string("e-9"), outcome).is_null());

    fake->control({{"resultReplies", json::array({{{"status", 409}, {"body", {{"detail", "already reported"}}}}})}});
    // With a status of 409 the body does matter: the server's detail becomes the failure's text.
    EXPECT_EQ(failureOf([&] { w.service().reportExecutionResult(std::string("e-9"), outcome); }), "already reported");

    // Cleared first, so the empty list below shows that a bad identifier is refused before
    // anything is sent.
    fake->control({{"clearRequests", true}});
    EXPECT_EQ(failureOf([&] { w.service().reportExecutionResult(std::string("../x"), outcome); }),
              "Invalid execution identifier.");
    EXPECT_TRUE(fake->requests().empty());
}

TEST_F(AssessmentTest, ConnectionAssessmentExchange) {
    // The first reply holds nothing but a decision, to bring out the defaults; the second is for
    // the refused request at the end.
    fake->control({{"connectionReplies", json::array({{{"status", 200}, {"body", {{"decision", "DENY"}}}},
                                                      {{"status", 403}, {"body", {{"error", "forbidden"}}}}})}});
    const ConnectionAssessmentRequest request{"h.example", 2222, "root", true, false, std::nullopt, true, false, true};
    // Only the decision is demanded from a connection reply. The two texts it lacks are filled in,
    // where an execution reply without its identifiers would fail.
    EXPECT_EQ(w.service().assessConnection(request),
              (ConnectionAssessmentResult{"DENY", "Connection policy denied the operation.", "unknown"}));
    const auto sent = requestsTo("/api/v1/connections/assess");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(sent[0]["dpopValid"].get<bool>());
    // Compared as raw text, so the order of the members is fixed too, and an absent key path is
    // sent as null and not left out.
    EXPECT_EQ(sent[0]["body"].get<std::string>(),
              R"({"host":"h.example","port":2222,"username":"root","passwordAuthentication":true,)"
              R"("keyboardInteractiveAuthentication":false,"privateKeyPath":null,"fernwickRequested":true,)"
              R"("fernwickUsed":false,"fallbackAuthentication":true})");
    // Here the status is part of the message, unlike for a refused execution. Only the start is
    // compared, since the rest depends on the reply.
    EXPECT_TRUE(failureOf([&] {
                    w.service().assessConnection(request);
                }).starts_with("Server returned 403 for connection-assessment: "));
}

TEST_F(AssessmentTest, DeviceRemoval) {
    const std::string server = fake->url();
    const auto directory = w.store().serverDirectory(server);
    fake->control({{"revokeStatus", 404}});
    // A refused removal is returned as a status and not thrown. The local files stay, so the
    // device can still be used or the removal tried again.
    EXPECT_EQ(w.service().revokeDevice(server, false, std::nullopt), 404);
    EXPECT_TRUE(std::filesystem::exists(directory / "config.json"));
    // Null takes the forced status away, and the fake answers with its normal 204.
    fake->control({{"revokeStatus", nullptr}});
    // No server is named, so the default one is used. Success removes the key, the credentials and
    // the device identifier together.
    EXPECT_EQ(w.service().revokeDevice(std::nullopt, false, std::nullopt), 204);
    for (const char* file : {"config.json", "dpop-key.enc", "device-id.txt"})
        EXPECT_FALSE(std::filesystem::exists(directory / file)) << file;
    // The default server setting outlives the registration, so later calls still find a server and
    // fail for want of credentials.
    EXPECT_TRUE(std::filesystem::exists(w.base() / "defaults.json"));
    // The identifier went with the files, so a second removal has nothing to name and stops
    // locally.
    EXPECT_EQ(failureOf([&] { w.service().revokeDevice(server, false, std::nullopt); }),
              "No locally registered device ID was found");
    // Without credentials every assessment fails before a request is made.
    fake->control({{"clearRequests", true}});
    EXPECT_THROW(w.service().assessExecution("s", "id", json::object()), platform::IllegalStateException);
    // The list was cleared after the removal, so an entry here could only come from the failed
    // assessment.
    EXPECT_TRUE(fake->requests().empty());
}

TEST_F(CovrelServiceTest, StoredTimesAndDeviceIdentifiers) {
    Workspace w;
    // The clock counts milliseconds while stored expiries are in seconds.
    const std::int64_t now = w.clock().currentTimeMillis() / 1000;
    // The access token is set in each of these cases, so the status depends only on the expiry and
    // the refresh token.
    auto status = [&](std::int64_t expiresAt, std::optional<std::string> refresh) {
        mcp::fernwick::DeviceCredentials c;
        c.accessToken = "t";
        c.refreshToken = std::move(refresh);
        c.accessTokenExpiresAt = expiresAt;
        return w.service().tokenStatus(c);
    };
    EXPECT_EQ(status(now + 1, std::nullopt), "valid");
    // The expiry second itself is already too late: now + 1 is valid, now is expired.
    EXPECT_EQ(status(now, std::nullopt), "expired");
    // A blank refresh token counts as none, so no refresh is promised.
    EXPECT_EQ(status(now, std::string(" ")), "expired");
    EXPECT_EQ(status(now, std::string("r")), "expired-refresh-available");
    // Without an access token the expiry is not considered at all.
    EXPECT_EQ(w.service().tokenStatus({}), "missing");

    const std::string server = "https://covrel.example";
    w.store().initServer(server);
    EXPECT_EQ(w.store().loadDeviceId(server), std::nullopt);
    // A file with nothing but white space reads as no identifier, the same as an absent file.
    w.store().saveDeviceId(server, " \n\t");
    EXPECT_EQ(w.store().loadDeviceId(server), std::nullopt);
    // Trailing line ends are removed on reading, so a file that ends in a line break still gives
    // the bare identifier.
    w.store().saveDeviceId(server, "dev-1\r\n");
    EXPECT_EQ(w.store().loadDeviceId(server), "dev-1");
}

TEST_F(CovrelServiceTest, AReregistrationWithoutDeviceIdKeepsTheEarlierOne) {
    Workspace w;
    const auto first = w.registerAt(fake->url());
    // The second registration's reply has neither a device identifier nor a lifetime, so both have
    // to come from elsewhere.
    fake->control({{"omitDeviceId", true}, {"tokenExpiresIn", nullptr}});
    const auto second = w.registerAt(fake->url(), false);
    EXPECT_NE(first.keyId, second.keyId);
    // The key is new but the stored device identifier is still the first one. It equals
    // first.keyId because the fake had issued the key's identifier for it.
    EXPECT_EQ(w.store().loadDeviceId(fake->url()), first.keyId);
    // A default server was already set by the first registration, so the second leaves it alone.
    // The value is present and false, unlike the unset one of a flow still pending.
    EXPECT_EQ(second.defaultServerUpdated, false);
    // Without expires_in the token lives a day from the success.
    EXPECT_EQ(*second.accessTokenExpiresAt, w.clock().currentTimeMillis() / 1000 + 86400);
}

TEST_F(CovrelServiceTest, NoDefaultServerFailsBeforeAnyRequest) {
    Workspace w;
    EXPECT_EQ(failureOf([&] { w.service().assessExecution("s", "id", json::object()); }),
              "No server specified and no default server configured. Run 'fernwick init <server>' first.");
    // The request is empty on purpose: the missing server has to be noticed before its contents
    // play a part.
    EXPECT_THROW(w.service().assessConnection({}), platform::IllegalStateException);
    EXPECT_TRUE(fake->requests().empty());
}

}  // namespace
}  // namespace mcpcov::covrel::test
