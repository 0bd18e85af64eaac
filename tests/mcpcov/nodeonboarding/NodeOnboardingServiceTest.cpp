// The onboarding service driven through its operations, on a private state directory, with the
// Covrel enrolment against the fake Covrel server (its device-flow waits move a manual clock).
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "common/logger/Log.h"
#include "common/logger/LoggerTestSupport.h"
#include "mcp/fernwick/AbstractDeviceStore.h"
#include "mcp/fernwick/FernwickService.h"
#include "mcpcov/covrel/CovrelTestSupport.h"
#include "mcpcov/nodeonboarding/NodeOnboardingService.h"
#include "platform/Clock.h"
#include "platform/Errors.h"
#include "support/TempDir.h"

namespace mcpcov::nodeonboarding {
namespace {

using covrel::test::FakeCovrelSuite;
using covrel::test::Workspace;
using json = nlohmann::json;
using State = NodeOnboardingService::State;

constexpr const char* BASE_URL = "http://127.0.0.1:7693/";
constexpr const char* ISSUER = "https://pellix.example";
constexpr const char* REMOTE_CREDENTIAL = "remote-credential-7f3a";

template <typename Failure, typename Call>
std::string failureOf(Call&& call) {
    try {
        call();
    } catch (const Failure& failure) {
        return failure.what();
    }
    return "<no failure>";
}

// ---- Class operations ----

struct OriginCase {
    const char* baseUrl;
    const char* origin;  // null: refused with `refusal`
    const char* refusal;
    friend void PrintTo(const OriginCase& c, std::ostream* out) { *out << c.baseUrl; }
};

class CanonicalOriginTest : public ::testing::TestWithParam<OriginCase> {};

TEST_P(CanonicalOriginTest, AcceptsOnlyHttpsOrLiteralLoopbackOrigins) {
    const OriginCase& c = GetParam();
    if (c.origin) {
        EXPECT_EQ(NodeOnboardingService::canonicalOrigin(c.baseUrl), c.origin);
    } else {
        EXPECT_EQ(
            failureOf<platform::IllegalArgumentException>([&] { NodeOnboardingService::canonicalOrigin(c.baseUrl); }),
            c.refusal);
    }
}

constexpr const char* NOT_CANONICAL = "Onboarding base URL must be a canonical origin";
constexpr const char* NOT_SECURE = "Onboarding base URL requires HTTPS or loopback HTTP";

INSTANTIATE_TEST_SUITE_P(
    Origins, CanonicalOriginTest,
    ::testing::Values(OriginCase{"http://127.0.0.1:7693/", "http://127.0.0.1:7693", nullptr},
                      OriginCase{"http://127.0.0.1:7693", "http://127.0.0.1:7693", nullptr},
                      OriginCase{"http://[::1]:7693", "http://[::1]:7693", nullptr},
                      OriginCase{"https://node.example", "https://node.example", nullptr},
                      OriginCase{"https://node.example:8443/", "https://node.example:8443", nullptr},
                      // Written as a browser's Origin header, so the setup page's requests match it.
                      OriginCase{"HTTPS://Node.Example:443/", "https://node.example", nullptr},
                      OriginCase{"http://127.0.0.1:80", "http://127.0.0.1", nullptr},
                      OriginCase{"http://[0:0:0:0:0:0:0:1]:7693", "http://[::1]:7693", nullptr},
                      OriginCase{"http://localhost:7693/", nullptr, NOT_SECURE},
                      OriginCase{"http://127.0.0.2:7693", nullptr, NOT_SECURE},
                      OriginCase{"http://[::ffff:127.0.0.1]:7693", nullptr, NOT_SECURE},
                      OriginCase{"http://node.example", nullptr, NOT_SECURE},
                      OriginCase{"ftp://127.0.0.1", nullptr, NOT_SECURE},
                      OriginCase{"https://node.example/setup", nullptr, NOT_CANONICAL},
                      OriginCase{"https://node.example/?a=1", nullptr, NOT_CANONICAL},
                      OriginCase{"https://node.example/#top", nullptr, NOT_CANONICAL},
                      OriginCase{"https://user@node.example", nullptr, NOT_CANONICAL},
                      OriginCase{"https:///", nullptr, NOT_CANONICAL}));

TEST(NodeOnboardingAddressTest, LoopbackPeersAreParsedAddresses) {
    for (const char* peer : {"127.0.0.1", "::1", "[::1]", "::ffff:127.0.0.1", "0:0:0:0:0:0:0:1"})
        EXPECT_TRUE(NodeOnboardingService::isLoopbackPeer(peer)) << peer;
    for (const char* peer : {"127.0.0.2", "192.168.1.5", "::2", "localhost", "", "127.0.0.1x", "::ffff:10.0.0.1"})
        EXPECT_FALSE(NodeOnboardingService::isLoopbackPeer(peer)) << peer;
}

TEST(NodeOnboardingAddressTest, EffectivePortFollowsTheScheme) {
    using Uri = NodeOnboardingService::Uri;
    EXPECT_EQ(NodeOnboardingService::effectivePort(Uri::parse("https://a.example")), 443);
    EXPECT_EQ(NodeOnboardingService::effectivePort(Uri::parse("HTTPS://a.example")), 443);
    EXPECT_EQ(NodeOnboardingService::effectivePort(Uri::parse("http://a.example")), 80);
    EXPECT_EQ(NodeOnboardingService::effectivePort(Uri::parse("https://a.example:7693")), 7693);
}

// ---- The service ----

// A Fernwick extension that is not the Covrel service, for a process without one.
class OtherExtension : public mcp::fernwick::FernwickServiceExtension {};

class NodeOnboardingServiceTest : public FakeCovrelSuite {
protected:
    static void SetUpTestSuite() {
        FakeCovrelSuite::SetUpTestSuite();
        mcp::fernwick::FernwickServiceExtension::addFactory(
            []() -> std::shared_ptr<mcp::fernwick::FernwickServiceExtension> {
                if (current) return current;
                return std::make_shared<OtherExtension>();
            });
    }
    void SetUp() override {
        FakeCovrelSuite::SetUp();
        current = covrelWorkspace.shared();
        fernwick = makeFernwick();
    }
    void TearDown() override {
        service.reset();
        fernwick.reset();
        current.reset();
    }

    std::unique_ptr<mcp::fernwick::FernwickService> makeFernwick() {
        return std::make_unique<mcp::fernwick::FernwickService>(
            std::make_shared<mcp::fernwick::FernwickDeviceStore>(dir / "fw", "fw.p12", "pw"));
    }

    // A new service on the test's state directory (the restart of a node), with hooks that record.
    NodeOnboardingService& open(const std::optional<std::string>& staticToken = std::nullopt) {
        service.reset();
        NodeOnboardingService::Options options;
        options.clock = &clock;
        service = std::make_unique<NodeOnboardingService>(dir / "state", *fernwick, BASE_URL, ISSUER, staticToken, 7693,
                                                          "/mcp", options);
        service->setCallbackStopper([this] { ++stops; });
        service->setCallbackConnected([this] { return linkConnected; });
        return *service;
    }

    // What provisioning with Pellix leaves in the state.
    void provision() {
        service->store().update([](State& s) {
            s.nodeId = "1b4e28ba-2fa1-11d2-883f-0016d3cca427";
            s.serviceId = "6fa459ea-ee8a-3ca4-894e-db77e160355e";
            s.callbackHost = "127.0.0.1";
            s.callbackPort = 2222;
            s.cloudPublicKey = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOv4";
            s.remoteMcpBearerCredential = REMOTE_CREDENTIAL;
            s.hostIdentityPath = "callback-host-key";
        });
    }

    std::string setupKey() { return service->store().snapshot().setupKey.value(); }

    // The fake's answers to the polls of every new device code; once used up it issues the tokens.
    static json approvalScript(const std::vector<json>& replies) {
        json script = json::array();
        for (const json& reply : replies)
            script.push_back(reply);
        return {{"deviceScript", {{"*", script}}}};
    }
    static json denied() { return {{"status", 400}, {"body", {{"error", "access_denied"}}}}; }

    static inline std::shared_ptr<covrel::CovrelService> current;
    test_support::TempDir dir{"node-onboarding"};
    Workspace covrelWorkspace;
    platform::ManualClock clock{1'800'000'000'000};
    std::unique_ptr<mcp::fernwick::FernwickService> fernwick;
    std::unique_ptr<NodeOnboardingService> service;
    int stops = 0;
    bool linkConnected = false;
};

TEST_F(NodeOnboardingServiceTest, ConstructionFailsWithoutCovrelOrWithABadBaseUrl) {
    current.reset();
    auto bare = makeFernwick();
    EXPECT_EQ(failureOf<platform::IllegalStateException>(
                  [&] { NodeOnboardingService(dir / "a", *bare, BASE_URL, ISSUER, std::nullopt, 7693, "/mcp"); }),
              "Covrel Service extension not found");
    EXPECT_EQ(failureOf<platform::IllegalArgumentException>([&] {
                  NodeOnboardingService(dir / "b", *fernwick, "http://localhost:7693", ISSUER, std::nullopt, 7693,
                                        "/mcp");
              }),
              NOT_SECURE);
    EXPECT_EQ(failureOf<platform::IllegalArgumentException>([&] {
                  NodeOnboardingService(dir / "c", *fernwick, "https://node.example/setup", ISSUER, std::nullopt, 7693,
                                        "/mcp");
              }),
              NOT_CANONICAL);
}

TEST_F(NodeOnboardingServiceTest, SetupKeyClaimsAgainAndSurvivesARestart) {
    open();
    const std::string key = setupKey();
    EXPECT_EQ(service->setupUrl(), "http://127.0.0.1:7693/setup#" + key);
    EXPECT_FALSE(service->store().snapshot().claimed);

    std::string wrongLast = key;
    wrongLast.back() = wrongLast.back() == 'A' ? 'B' : 'A';
    for (const std::optional<std::string>& wrong :
         {std::optional<std::string>(), std::optional<std::string>(""), std::optional<std::string>(wrongLast),
          std::optional<std::string>(key + "x"), std::optional<std::string>(key.substr(1))})
        EXPECT_FALSE(service->claim(wrong)) << wrong.value_or("<none>");
    EXPECT_FALSE(service->store().snapshot().claimed);

    EXPECT_TRUE(service->claim(key));
    EXPECT_TRUE(service->claim(key));
    EXPECT_TRUE(service->store().snapshot().claimed);

    open();
    EXPECT_EQ(setupKey(), key);
    EXPECT_EQ(service->setupUrl(), "http://127.0.0.1:7693/setup#" + key);
    EXPECT_TRUE(service->claim(key));
}

TEST_F(NodeOnboardingServiceTest, StaticTokenIsStoredTrimmedAndABlankOneChangesNothing) {
    open();
    const std::string generated = service->localMcpToken();
    EXPECT_FALSE(generated.empty());

    open(std::string(" \t "));
    EXPECT_EQ(service->localMcpToken(), generated);

    open(std::string("  operator-token \n"));
    EXPECT_EQ(service->localMcpToken(), "operator-token");

    open();  // a later start without the variable keeps it
    EXPECT_EQ(service->localMcpToken(), "operator-token");
}

TEST_F(NodeOnboardingServiceTest, StatusOfAFreshState) {
    open();
    const Json expected = Json::parse(R"({
        "completed": false,
        "capabilities": {"internalDeployment": true, "covrel": false, "pellix": false},
        "covrel": {"ready": false, "server": "", "verificationUri": "", "userCode": ""},
        "proxy": {"ready": false, "provisioned": false, "issuer": "", "authenticated": false, "workspaceId": "",
                  "workspaceName": "", "nodeName": "Tolvane SSH MCP", "serviceName": "Tolvane SSH MCP"},
        "defaultIssuer": "https://pellix.example",
        "error": ""})");
    const Json status = service->status();
    EXPECT_EQ(status, expected) << status.dump(2);
    std::vector<std::string> order;
    for (const auto& [name, value] : status.items())
        order.push_back(name);
    EXPECT_EQ(order,
              (std::vector<std::string>{"completed", "capabilities", "covrel", "proxy", "defaultIssuer", "error"}));
}

TEST_F(NodeOnboardingServiceTest, StatusShowsProgressButNoSecret) {
    open();
    service->selectCapabilities(true, true);
    provision();
    service->store().update([](State& s) {
        s.issuer = "https://pellix.example";
        s.accessToken = "access-token-secret";
        s.refreshToken = "refresh-token-secret";
        s.clientSecret = "client-secret";
        s.workspaceId = "w1";
        s.workspaceName = "Lab";
        s.covrelServer = "https://covrel.example";
        s.covrelDeviceCode = "device-code-secret";
        s.covrelVerificationUri = "https://covrel.example/verify?code=ABCD";
        s.covrelUserCode = "ABCD";
        s.lastError = "Authorization was denied by the user.";
    });
    Json status = service->status();
    EXPECT_EQ(status["capabilities"], Json::parse(R"({"internalDeployment":true,"covrel":true,"pellix":true})"));
    EXPECT_EQ(status["covrel"]["userCode"], "ABCD");
    EXPECT_EQ(status["covrel"]["server"], "https://covrel.example");
    EXPECT_EQ(status["proxy"]["authenticated"], true);
    EXPECT_EQ(status["proxy"]["workspaceName"], "Lab");
    EXPECT_EQ(status["proxy"]["ready"], false);  // provisioned, link down
    EXPECT_EQ(status["error"], "Authorization was denied by the user.");

    linkConnected = true;
    status = service->status();
    EXPECT_EQ(status["proxy"]["ready"], true);
    const std::string text = status.dump();
    const State state = service->store().snapshot();
    for (const std::string& secret :
         {std::string("access-token-secret"), std::string("refresh-token-secret"), std::string("client-secret"),
          std::string("device-code-secret"), std::string(REMOTE_CREDENTIAL), state.setupKey.value(),
          state.localMcpToken.value()})
        EXPECT_EQ(text.find(secret), std::string::npos) << secret;
}

TEST_F(NodeOnboardingServiceTest, CapabilityChoiceCompletesOrClearsAndStopsADroppedLink) {
    open();
    service->store().update([](State& s) { s.lastError = "earlier failure"; });
    service->selectCapabilities(false, false);
    State state = service->store().snapshot();
    EXPECT_TRUE(state.completed);
    EXPECT_FALSE(state.lastError.has_value());
    EXPECT_EQ(service->gateState(), (NodeOnboardingService::GateState{true, false}));

    service->selectCapabilities(true, false);
    EXPECT_FALSE(service->store().snapshot().completed);
    EXPECT_EQ(service->gateState(), (NodeOnboardingService::GateState{false, true}));
    EXPECT_EQ(stops, 0);  // Pellix was not chosen before

    service->selectCapabilities(true, true);
    service->selectCapabilities(true, true);  // Pellix kept: no stop
    EXPECT_EQ(stops, 0);
    service->selectCapabilities(true, false);  // Pellix dropped: the link stops once
    EXPECT_EQ(stops, 1);
    service->selectCapabilities(false, false);
    EXPECT_EQ(stops, 1);

    // Nothing else is reset: an enrolment and a provisioning stay.
    service->store().update([](State& s) { s.covrelReady = true; });
    provision();
    service->selectCapabilities(true, true);
    state = service->store().snapshot();
    EXPECT_TRUE(state.covrelReady);
    EXPECT_EQ(state.remoteMcpBearerCredential, REMOTE_CREDENTIAL);
    EXPECT_FALSE(state.completed);
}

TEST_F(NodeOnboardingServiceTest, ReadinessRule) {
    struct Case {
        bool covrel, proxy, covrelReady, provisioned, ready;
    };
    for (const Case& c : {Case{false, false, false, false, true}, Case{true, false, false, false, false},
                          Case{true, false, true, false, true}, Case{false, true, false, false, false},
                          Case{false, true, false, true, true}, Case{true, true, true, false, false},
                          Case{true, true, false, true, false}, Case{true, true, true, true, true}}) {
        State state;
        state.covrel = c.covrel;
        state.proxy = c.proxy;
        state.covrelReady = c.covrelReady;
        if (c.provisioned) {
            state.nodeId = "n";
            state.serviceId = "s";
            state.remoteMcpBearerCredential = "r";
        }
        EXPECT_EQ(NodeOnboardingService::readyToComplete(state), c.ready)
            << c.covrel << c.proxy << c.covrelReady << c.provisioned;
    }
    State partly;
    partly.proxy = true;
    partly.nodeId = "n";
    partly.serviceId = "s";
    EXPECT_FALSE(NodeOnboardingService::readyToComplete(partly));
}

TEST_F(NodeOnboardingServiceTest, ProvisionedPellixCompletesWhileDisconnectedButTheRemoteTokenWaitsForTheLink) {
    open();
    service->selectCapabilities(false, true);
    service->completeIfReady();
    EXPECT_FALSE(service->store().snapshot().completed);

    provision();
    EXPECT_FALSE(service->remoteTokenAccepted(std::string(REMOTE_CREDENTIAL)));  // not complete yet
    service->completeIfReady();
    EXPECT_TRUE(service->store().snapshot().completed);
    EXPECT_FALSE(service->remoteTokenAccepted(std::string(REMOTE_CREDENTIAL)));  // link down

    linkConnected = true;
    EXPECT_TRUE(service->remoteTokenAccepted(std::string(REMOTE_CREDENTIAL)));
    for (const std::optional<std::string>& wrong : {std::optional<std::string>(), std::optional<std::string>(""),
                                                    std::optional<std::string>(std::string(REMOTE_CREDENTIAL) + "x"),
                                                    std::optional<std::string>(service->localMcpToken())})
        EXPECT_FALSE(service->remoteTokenAccepted(wrong));

    // Choosing a capability that is not ready clears completion and refuses the credential until
    // onboarding completes again; choosing Pellix again, provisioned as it is, completes at once;
    // dropping Pellix refuses it.
    service->selectCapabilities(true, true);
    EXPECT_FALSE(service->remoteTokenAccepted(std::string(REMOTE_CREDENTIAL)));
    service->selectCapabilities(false, true);
    EXPECT_TRUE(service->store().snapshot().completed);
    EXPECT_TRUE(service->remoteTokenAccepted(std::string(REMOTE_CREDENTIAL)));
    service->selectCapabilities(false, false);
    EXPECT_TRUE(service->store().snapshot().completed);
    EXPECT_FALSE(service->remoteTokenAccepted(std::string(REMOTE_CREDENTIAL)));

    // completeIfReady never clears completion.
    service->store().update([](State& s) { s.covrel = true; });
    service->completeIfReady();
    EXPECT_TRUE(service->store().snapshot().completed);
}

TEST_F(NodeOnboardingServiceTest, CallbackConfigurationOnlyForAProvisionedPellixChoice) {
    open();
    EXPECT_FALSE(service->callbackConfiguration().has_value());
    service->selectCapabilities(false, true);
    EXPECT_FALSE(service->callbackConfiguration().has_value());  // no node yet

    service->store().update([](State& s) { s.nodeId = "1b4e28ba-2fa1-11d2-883f-0016d3cca427"; });
    EXPECT_EQ(failureOf<platform::IllegalStateException>([&] { service->callbackConfiguration(); }),
              "Proxy onboarding is not fully provisioned");

    provision();
    const auto configuration = service->callbackConfiguration();
    ASSERT_TRUE(configuration.has_value());
    EXPECT_TRUE(configuration->enabled());
    EXPECT_EQ(configuration->nodeId(), "1b4e28ba-2fa1-11d2-883f-0016d3cca427");
    EXPECT_EQ(configuration->callbackPort(), 2222);
    EXPECT_EQ(configuration->mcpEndpointPort(), 7693);
    EXPECT_EQ(configuration->mcpEndpointPath(), "/mcp");
    EXPECT_EQ(configuration->stateDirectory(), service->store().directory());
    EXPECT_EQ(configuration->hostIdentityPath(), service->store().directory() / "callback-host-key");

    service->selectCapabilities(false, false);
    EXPECT_FALSE(service->callbackConfiguration().has_value());
}

TEST_F(NodeOnboardingServiceTest, LocalConnectionOnlyAfterCompletion) {
    open(std::string("local-token"));
    service->selectCapabilities(true, false);
    EXPECT_EQ(failureOf<platform::IllegalStateException>([&] { service->localConnection(); }), "Setup is not complete");
    service->selectCapabilities(false, false);
    EXPECT_EQ(service->localConnection(),
              Json::parse(R"({"url":"http://127.0.0.1:7693/mcp","bearerToken":"local-token"})"));
}

// ---- Covrel enrolment ----

TEST_F(NodeOnboardingServiceTest, CovrelEnrolmentThroughItsApproval) {
    open();
    service->selectCapabilities(true, false);
    fake->control(approvalScript({pending()}));

    const Json started = service->startCovrel(fake->url());
    EXPECT_EQ(started["ready"], false);
    const std::string userCode = started["userCode"];
    const std::string deviceCode = started["deviceCode"];
    EXPECT_FALSE(userCode.empty());
    EXPECT_FALSE(deviceCode.empty());
    EXPECT_NE(started["verificationUri"].get<std::string>().find(userCode), std::string::npos);
    State state = service->store().snapshot();
    EXPECT_EQ(state.covrelClientId, "tolvane-ssh-mcp-cov");
    EXPECT_EQ(state.covrelDeviceCode, deviceCode);
    EXPECT_FALSE(state.completed);
    EXPECT_EQ(service->status()["covrel"]["server"], state.covrelServer.value());

    const auto authorisations = requestsTo("/oauth2/device_authorization");
    ASSERT_EQ(authorisations.size(), 1u);
    const std::string body = authorisations[0].at("body");
    EXPECT_NE(body.find("client_id=tolvane-ssh-mcp-cov"), std::string::npos) << body;
    EXPECT_NE(body.find("commands%3Aassess"), std::string::npos) << body;

    // The fake answers one pending poll, then issues the tokens.
    const Json polled = service->pollCovrel();
    EXPECT_EQ(polled, Json({{"ready", true},
                            {"verificationUri", started["verificationUri"]},
                            {"userCode", userCode},
                            {"deviceCode", deviceCode}}));
    state = service->store().snapshot();
    EXPECT_TRUE(state.covrelReady);
    EXPECT_TRUE(state.completed);  // Pellix not chosen
    EXPECT_FALSE(state.lastError.has_value());
    EXPECT_EQ(covrelWorkspace.store().getDefaultServer(), state.covrelServer);
    EXPECT_EQ(service->gateState(), (NodeOnboardingService::GateState{true, true}));
}

TEST_F(NodeOnboardingServiceTest, AChoiceOfReadyCapabilitiesCompletesAtOnceAndTheGateFollows) {
    open();
    service->selectCapabilities(true, true);
    fake->control(approvalScript({}));
    service->startCovrel(fake->url());
    ASSERT_EQ(service->pollCovrel()["ready"], true);
    EXPECT_FALSE(service->gateState().completed);  // Pellix not provisioned yet
    provision();
    service->completeIfReady();
    ASSERT_TRUE(service->gateState().completed);

    common::logger::test::RecordingContext log(common::logger::Level::WARN);
    common::logger::Log::setupCurrentContext(&log);
    struct Case {
        bool covrel, pellix;
        const char* warning;  // what the change of the completed node logs; null: nothing
    };
    for (const Case& c : {
             Case{true, false, "Covrel and Pellix|Covrel|Pellix"},
             Case{true, true, "Covrel|Covrel and Pellix|none"},
             Case{true, true, nullptr},
             Case{false, true, "Covrel and Pellix|Pellix|Covrel"},
             Case{false, false, "Pellix|none|Pellix"},
             Case{true, false, "none|Covrel|none"},
         }) {
        log.entries.clear();
        service->selectCapabilities(c.covrel, c.pellix);
        const NodeOnboardingService::GateState gate{true, c.covrel};
        EXPECT_EQ(service->gateState(), gate) << c.covrel << c.pellix;
        EXPECT_EQ(service->status()["completed"], true) << c.covrel << c.pellix;
        if (c.warning) {
            ASSERT_EQ(log.entries.size(), 1u) << c.covrel << c.pellix;
            EXPECT_EQ(log.entries[0].level, common::logger::Level::WARN);
            EXPECT_EQ(
                log.entries[0].text,
                std::string("Capabilities of the completed node changed from {} to {}; dropped: {}|") + c.warning);
        } else {
            EXPECT_TRUE(log.entries.empty());
        }
        open();  // and after a restart
        EXPECT_EQ(service->gateState(), gate) << c.covrel << c.pellix;
    }
    common::logger::Log::clearCurrentContext();

    // A node an earlier version left incomplete with its choice ready completes at the next
    // poll, and at the next start.
    service->store().update([](State& s) { s.completed = false; });
    EXPECT_EQ(service->pollCovrel()["ready"], true);
    EXPECT_TRUE(service->gateState().completed);
    service->store().update([](State& s) { s.completed = false; });
    open();
    EXPECT_TRUE(service->gateState().completed);
}

TEST_F(NodeOnboardingServiceTest, ARemovedDeviceIsNoEnrolmentAndTheNodeCanEnrolAgain) {
    open();
    service->selectCapabilities(true, false);
    fake->control(approvalScript({}));
    const std::string firstCode = service->startCovrel(fake->url())["userCode"];
    ASSERT_EQ(service->pollCovrel()["ready"], true);
    ASSERT_TRUE(service->gateState().completed);

    // What a successful covrel_deregister leaves: the device store has no key or credentials.
    const std::string server = service->store().snapshot().covrelServer.value();
    covrelWorkspace.store().deleteRegistration(server);
    const Json status = service->status();
    EXPECT_EQ(status["covrel"],
              Json({{"ready", false}, {"server", server}, {"verificationUri", ""}, {"userCode", ""}}));
    EXPECT_EQ(service->covrelStatus()["ready"], false);
    EXPECT_EQ(failureOf<platform::IllegalStateException>([&] { service->pollCovrel(); }),
              "Covrel enrolment has not started");

    // Choosing Covrel again waits for a new enrolment, which the page can start and finish.
    service->selectCapabilities(true, false);
    EXPECT_EQ(service->gateState(), (NodeOnboardingService::GateState{false, true}));
    fake->control(approvalScript({pending()}));
    const Json again = service->startCovrel(fake->url());
    EXPECT_NE(again["userCode"], firstCode);
    EXPECT_EQ(service->status()["covrel"]["userCode"], again["userCode"]);
    EXPECT_EQ(service->pollCovrel()["ready"], true);
    EXPECT_TRUE(service->gateState().completed);
    EXPECT_TRUE(covrelWorkspace.store().hasRegistration(server));
}

TEST_F(NodeOnboardingServiceTest, CovrelApprovalStillPendingAfterFiveSeconds) {
    open();
    service->selectCapabilities(true, false);
    fake->control(approvalScript({pending(), pending(), pending(), pending(), pending(), pending(), pending(),
                                  pending(), pending(), pending()}));
    const Json started = service->startCovrel(fake->url());
    const auto sleepsBefore = covrelWorkspace.sleeps().size();
    const Json polled = service->pollCovrel();
    EXPECT_EQ(polled, started);
    const auto sleeps = covrelWorkspace.sleeps();
    std::int64_t waited = 0;
    for (std::size_t i = sleepsBefore; i < sleeps.size(); ++i)
        waited += sleeps[i];
    EXPECT_GE(waited, 5000);
    EXPECT_LE(waited, 6000);
    const State state = service->store().snapshot();
    EXPECT_FALSE(state.covrelReady);
    EXPECT_FALSE(state.completed);
    EXPECT_FALSE(state.lastError.has_value());
}

TEST_F(NodeOnboardingServiceTest, DeniedApprovalLandsInLastErrorAndStaysPending) {
    open();
    service->selectCapabilities(true, false);
    fake->control(approvalScript({denied()}));
    const Json started = service->startCovrel(fake->url());
    EXPECT_EQ(service->pollCovrel(), started);
    State state = service->store().snapshot();
    EXPECT_EQ(state.lastError, "Authorization was denied by the user.");
    EXPECT_EQ(service->status()["error"], "Authorization was denied by the user.");
    EXPECT_FALSE(state.covrelReady);
    EXPECT_FALSE(state.completed);
    // Polled again with the same code: the device flow's answer (the fake has spent the code)
    // is recorded the same way, and the pending values stay.
    EXPECT_EQ(service->pollCovrel(), started);
    state = service->store().snapshot();
    EXPECT_TRUE(state.lastError.has_value() && !state.lastError->empty());
    EXPECT_EQ(state.covrelDeviceCode, started["deviceCode"].get<std::string>());
    EXPECT_FALSE(state.covrelReady);
    EXPECT_FALSE(state.completed);

    // Starting again replaces the pending authorisation and clears the failure.
    fake->control(approvalScript({}));
    const Json restarted = service->startCovrel(fake->url());
    EXPECT_NE(restarted["deviceCode"], started["deviceCode"]);
    EXPECT_FALSE(service->store().snapshot().lastError.has_value());
    EXPECT_EQ(service->pollCovrel()["ready"], true);
    EXPECT_TRUE(service->store().snapshot().completed);
}

TEST_F(NodeOnboardingServiceTest, ApprovalWithPellixChosenWaitsForProvisioning) {
    open();
    service->selectCapabilities(true, true);
    fake->control(approvalScript({}));
    service->startCovrel(fake->url());
    EXPECT_EQ(service->pollCovrel()["ready"], true);
    State state = service->store().snapshot();
    EXPECT_TRUE(state.covrelReady);
    EXPECT_FALSE(state.completed);

    // Checked again (the page's button pressed twice): the spent code is not polled, and the
    // enrolment stays finished.
    const auto tokenPolls = requestsTo("/oauth2/token").size();
    EXPECT_EQ(service->pollCovrel()["ready"], true);
    EXPECT_EQ(requestsTo("/oauth2/token").size(), tokenPolls);
    state = service->store().snapshot();
    EXPECT_TRUE(state.covrelReady);
    EXPECT_FALSE(state.lastError.has_value());

    provision();
    service->completeIfReady();
    EXPECT_TRUE(service->store().snapshot().completed);
}

TEST_F(NodeOnboardingServiceTest, CovrelFailuresChangeNoState) {
    open();
    service->selectCapabilities(true, false);
    EXPECT_EQ(failureOf<platform::IllegalStateException>([&] { service->pollCovrel(); }),
              "Covrel enrolment has not started");

    const std::string before = onboarding::OnboardingStateStore::encode(service->store().snapshot());
    fake->control({{"clearRequests", true}});
    // Plain http only on the literal loopback addresses; refused before any request.
    for (const char* server : {"http://192.0.2.10:8443", "http://localhost:8443", "https://covrel.example/api",
                               "https://covrel.example/?x=1"})
        EXPECT_THROW(service->startCovrel(server), platform::IllegalArgumentException) << server;
    EXPECT_EQ(failureOf<platform::IllegalArgumentException>([&] { service->startCovrel("http://10.0.0.1"); }),
              "Issuer requires HTTPS; HTTP is limited to literal loopback");
    EXPECT_EQ(failureOf<platform::IllegalArgumentException>([&] { service->startCovrel("https://c.example/x"); }),
              "Issuer must be a canonical origin");
    EXPECT_TRUE(fake->requests().empty());

    // Plain http on 127.0.0.1 passes the rule; nothing listens there, so the exchange fails.
    EXPECT_THROW(service->startCovrel("http://127.0.0.1:1"), platform::IOException);
    // The server refuses the device authorisation.
    fake->control({{"down", true}});
    EXPECT_ANY_THROW(service->startCovrel(fake->url()));
    fake->control({{"down", false}});
    EXPECT_EQ(onboarding::OnboardingStateStore::encode(service->store().snapshot()), before);

    // A poll whose server cannot be reached keeps the pending authorisation as it was.
    fake->control(approvalScript({pending(), pending(), pending(), pending(), pending(), pending(), pending()}));
    service->startCovrel(fake->url());
    const std::string pendingState = onboarding::OnboardingStateStore::encode(service->store().snapshot());
    fake->control({{"down", true}});
    EXPECT_ANY_THROW(service->pollCovrel());
    fake->control({{"down", false}});
    EXPECT_EQ(onboarding::OnboardingStateStore::encode(service->store().snapshot()), pendingState);
}

// A poll holds the service lock while it waits; the checks every MCP request and tool call makes
// work on a snapshot and must not wait for it.
TEST_F(NodeOnboardingServiceTest, PerCallChecksDoNotWaitForAPollInProgress) {
    std::mutex mutex;
    std::condition_variable changed;
    bool waiting = false;
    bool released = false;
    platform::ManualClock covrelClock(1'800'000'000'000);
    current = std::make_shared<covrel::CovrelService>(
        std::make_shared<covrel::CovrelDeviceStore>(dir / "blocking-store", "ssh-covrel-hsm.p12", "test-password",
                                                    covrelClock),
        covrelClock, [&](std::chrono::milliseconds delay) {
            std::unique_lock lock(mutex);
            waiting = true;
            changed.notify_all();
            changed.wait_for(lock, std::chrono::seconds(60), [&] { return released; });
            covrelClock.advance(delay.count());
        });
    fernwick = makeFernwick();
    open();
    service->selectCapabilities(true, false);
    fake->control(approvalScript({}));
    service->startCovrel(fake->url());
    const std::string key = setupKey();

    auto poll = std::async(std::launch::async, [&] { return service->pollCovrel(); });
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return waiting; }));
    }
    auto checks = std::async(std::launch::async, [&] {
        const bool claimed = service->claim(key);
        const auto gate = service->gateState();
        const bool remote = service->remoteTokenAccepted(std::string(REMOTE_CREDENTIAL));
        const Json covrelStatus = service->covrelStatus();
        // The page's status too: it is read from the stored state, not after the poll.
        const Json status = service->status();
        return claimed && gate == NodeOnboardingService::GateState{false, true} && !remote &&
               covrelStatus["ready"] == false && status["covrel"]["ready"] == false;
    });
    const bool checksDone = checks.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    {
        std::lock_guard lock(mutex);
        released = true;
    }
    changed.notify_all();
    EXPECT_TRUE(checksDone);
    EXPECT_TRUE(checks.get());
    EXPECT_EQ(poll.get()["ready"], true);
    EXPECT_TRUE(service->gateState().completed);
}

// ---- Restart ----

TEST_F(NodeOnboardingServiceTest, ARestartResumesFromTheStoredStateAtEveryStep) {
    open();
    const std::string key = setupKey();
    const std::string url = service->setupUrl();
    const std::string token = service->localMcpToken();
    // After each step a new service on the same directory sees the same progress.
    const auto resumes = [&](const char* step) {
        const Json status = service->status();
        const auto gate = service->gateState();
        const auto configuration = service->callbackConfiguration().has_value();
        open();
        EXPECT_EQ(service->status(), status) << step;
        EXPECT_EQ(service->gateState(), gate) << step;
        EXPECT_EQ(service->callbackConfiguration().has_value(), configuration) << step;
        EXPECT_EQ(service->setupUrl(), url) << step;
        EXPECT_EQ(service->localMcpToken(), token) << step;
        EXPECT_TRUE(service->claim(key)) << step;
    };
    resumes("fresh");
    ASSERT_TRUE(service->claim(key));
    resumes("claimed");
    service->selectCapabilities(true, true);
    resumes("capabilities chosen");

    fake->control(approvalScript({pending(), pending(), pending(), pending(), pending(), pending(), pending()}));
    const Json started = service->startCovrel(fake->url());
    resumes("Covrel pending");
    EXPECT_EQ(service->covrelStatus(), started);

    // Checked before the approval: the server binds the code to the key of this first poll,
    // and the restart that follows loses everything the process held.
    EXPECT_EQ(service->pollCovrel()["ready"], false);
    const Json checked = service->covrelStatus();
    service.reset();
    covrelWorkspace.restart();
    current = covrelWorkspace.shared();
    fernwick = makeFernwick();
    open();
    EXPECT_EQ(service->covrelStatus(), checked);
    fake->control({{"deviceScript", {{service->store().snapshot().covrelDeviceCode.value(), json::array()}}}});
    EXPECT_EQ(service->pollCovrel()["ready"], true);
    EXPECT_FALSE(service->store().snapshot().lastError);
    resumes("Covrel enrolled");
    EXPECT_FALSE(service->gateState().completed);

    // Every chosen capability is ready once provisioned: the restart completes it, as the
    // runtime's completeIfReady would have had the process lived.
    provision();
    EXPECT_TRUE(service->callbackConfiguration().has_value());
    EXPECT_FALSE(service->gateState().completed);
    open();
    EXPECT_TRUE(service->gateState().completed);
    resumes("completed");
    EXPECT_EQ(service->gateState(), (NodeOnboardingService::GateState{true, true}));
    linkConnected = true;
    EXPECT_TRUE(service->remoteTokenAccepted(std::string(REMOTE_CREDENTIAL)));
}

}  // namespace
}  // namespace mcpcov::nodeonboarding
