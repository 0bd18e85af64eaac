// The Pellix management requests and provisioning against the fake Pellix service: the node and
// service requests with their ids, recover after a conflict or a lost answer, the refresh before
// expiry and after a 401, the workspace choice, and the checks of the answers.
#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <regex>

#include "mcpcov/nodeonboarding/PellixTestSupport.h"

namespace mcpcov::nodeonboarding::test {
namespace {

class PellixProvisioningTest : public PellixSuite {
protected:
    void SetUp() override {
        PellixSuite::SetUp();
        service->selectCapabilities(false, true);
        service->setCallbackStarter([this](const callback::PellixCallbackConfiguration& configuration) {
            started.push_back(configuration);
            if (starterFailure) throw platform::IllegalStateException(*starterFailure);
        });
    }

    static json bodyOf(const json& request) { return json::parse(request.at("body").get<std::string>()); }

    std::vector<callback::PellixCallbackConfiguration> started;
    std::optional<std::string> starterFailure;
};

TEST(EncodePathTest, KeepsAnIdToOnePathSegment) {
    EXPECT_EQ(NodeOnboardingService::encodePath("ws-1"), "ws-1");
    EXPECT_EQ(NodeOnboardingService::encodePath("team a/b"), "team%20a%2Fb");
    EXPECT_EQ(NodeOnboardingService::encodePath("a+b?c#d%e"), "a%2Bb%3Fc%23d%25e");
    EXPECT_EQ(NodeOnboardingService::encodePath("Grüße"), "Gr%C3%BC%C3%9Fe");
    EXPECT_EQ(NodeOnboardingService::encodePath(".."), "..");
}

TEST_F(PellixProvisioningTest, ProvisionsTheNodeAndItsServiceAndStartsTheLink) {
    signIn();
    service->provisionForSignedInWorkspace("  Build box  ", std::nullopt);

    const State s = state();
    static const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
    ASSERT_TRUE(s.nodeId && s.serviceId);
    EXPECT_TRUE(std::regex_match(*s.nodeId, uuid)) << *s.nodeId;
    EXPECT_TRUE(std::regex_match(*s.serviceId, uuid)) << *s.serviceId;
    EXPECT_EQ(s.workspaceId, "ws-1");
    EXPECT_EQ(s.workspaceName, "Workspace One");
    EXPECT_EQ(s.nodeName, "Build box");
    EXPECT_EQ(s.serviceName, "Build box");
    // No description is stored as none, which the store reads back as its default.
    EXPECT_EQ(s.serviceDescription, State{}.serviceDescription);
    EXPECT_EQ(s.callbackHost, "127.0.0.1");
    EXPECT_EQ(s.callbackPort, 2222);
    EXPECT_TRUE(s.cloudPublicKey && s.cloudPublicKey->starts_with("ssh-ed25519 "));
    EXPECT_TRUE(s.remoteMcpBearerCredential && s.remoteMcpBearerCredential->starts_with("remote-"));
    EXPECT_EQ(s.hostIdentityPath, "callback-host-key");
    EXPECT_TRUE(std::filesystem::exists(service->store().directory() / "callback-host-key"));
    EXPECT_TRUE(s.completed);
    EXPECT_FALSE(s.lastError);

    const auto nodes = requestsTo("POST", "/api/v1/workspaces/ws-1/nodes");
    ASSERT_EQ(nodes.size(), 1u);
    const json node = bodyOf(nodes[0]);
    EXPECT_EQ(node.at("nodeId"), *s.nodeId);
    EXPECT_EQ(node.at("name"), "Build box");
    EXPECT_TRUE(node.at("hostFingerprint").get<std::string>().starts_with("SHA256:"));
    const std::string hostKey = node.at("hostPublicKey").get<std::string>();
    EXPECT_TRUE(hostKey.starts_with("ssh-ed25519 "));
    EXPECT_EQ(hostKey.find(' ', 12), std::string::npos) << "a comment was sent: " << hostKey;
    EXPECT_EQ(nodes[0].at("headers").at("Content-Type"), "application/json");
    EXPECT_EQ(nodes[0].at("headers").at("Authorization"), "Bearer " + *s.accessToken);

    const auto services = requestsTo("POST", "/api/v1/workspaces/ws-1/services");
    ASSERT_EQ(services.size(), 1u);
    const json body = bodyOf(services[0]);
    EXPECT_EQ(body.at("serviceId"), *s.serviceId);
    EXPECT_EQ(body.at("name"), "Build box");
    EXPECT_EQ(body.at("description"), "");
    EXPECT_EQ(body.at("nodeId"), *s.nodeId);
    // The local endpoint is always announced on loopback, whatever the server listens on.
    EXPECT_EQ(body.at("endpoint"), json({{"host", "127.0.0.1"}, {"port", 7693}, {"path", "/mcp"}}));
    EXPECT_TRUE(requestsTo("POST", "/api/v1/workspaces/ws-1/nodes/recover").empty());

    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].nodeId(), s.nodeId);
    EXPECT_EQ(started[0].serviceId(), s.serviceId);

    // Again: the same ids, found through recover after the server's conflict.
    service->provisionForSignedInWorkspace("Build box", "Nightly builds");
    const State again = state();
    EXPECT_EQ(again.nodeId, s.nodeId);
    EXPECT_EQ(again.serviceId, s.serviceId);
    EXPECT_EQ(again.serviceDescription, "Nightly builds");
    const auto recovered = requestsTo("POST", "/api/v1/workspaces/ws-1/nodes/recover");
    ASSERT_EQ(recovered.size(), 1u);
    EXPECT_EQ(bodyOf(recovered[0]), bodyOf(requestsTo("POST", "/api/v1/workspaces/ws-1/nodes")[1]));
    ASSERT_EQ(requestsTo("POST", "/api/v1/workspaces/ws-1/services/recover").size(), 1u);
    EXPECT_EQ(started.size(), 2u);
}

TEST_F(PellixProvisioningTest, ARepeatAfterAFailedServiceStepSendsTheSameIds) {
    signIn();
    script("POST /api/v1/workspaces/ws-1/services", {{{"status", 500}}});
    EXPECT_EQ(failureOf<platform::IOException>([&] { service->provisionForSignedInWorkspace("svc", std::nullopt); }),
              "Pellix request failed with HTTP 500");
    const State failed = state();
    ASSERT_TRUE(failed.nodeId && failed.serviceId);
    EXPECT_FALSE(failed.remoteMcpBearerCredential);
    EXPECT_FALSE(failed.completed);
    EXPECT_EQ(failed.lastError, "Pellix request failed with HTTP 500");
    // A 500 is an answer: no recover request follows it.
    EXPECT_TRUE(requestsTo("POST", "/api/v1/workspaces/ws-1/services/recover").empty());
    EXPECT_TRUE(started.empty());

    service->provisionForSignedInWorkspace("svc", std::nullopt);
    const State done = state();
    EXPECT_EQ(done.nodeId, failed.nodeId);
    EXPECT_EQ(done.serviceId, failed.serviceId);
    EXPECT_TRUE(done.completed);
    const auto services = requestsTo("POST", "/api/v1/workspaces/ws-1/services");
    ASSERT_EQ(services.size(), 2u);
    EXPECT_EQ(bodyOf(services[0]).at("serviceId"), bodyOf(services[1]).at("serviceId"));
    EXPECT_EQ(bodyOf(requestsTo("POST", "/api/v1/workspaces/ws-1/nodes/recover").at(0)).at("nodeId"), *failed.nodeId);
}

TEST_F(PellixProvisioningTest, AnUnavailableServerIsReportedWithoutARecover) {
    signIn();
    script("POST /api/v1/workspaces/ws-1/nodes", {{{"status", 503}, {"body", {{"error", "maintenance"}}}}});
    EXPECT_EQ(failureOf<platform::IOException>([&] { service->provisionForSignedInWorkspace("svc", std::nullopt); }),
              "Pellix request failed with HTTP 503");
    EXPECT_TRUE(requestsTo("POST", "/api/v1/workspaces/ws-1/nodes/recover").empty());
    EXPECT_TRUE(requestsTo("POST", "/api/v1/workspaces/ws-1/services").empty());
    EXPECT_EQ(state().lastError, "Pellix request failed with HTTP 503");
    // The sign-in is untouched: the next try goes through.
    service->provisionForSignedInWorkspace("svc", std::nullopt);
    EXPECT_TRUE(state().completed);
    EXPECT_FALSE(state().lastError);
}

TEST_F(PellixProvisioningTest, ALostCreateAnswerIsRecoveredWithTheSameId) {
    signIn();
    // The node's create stalls past the time limit; the service's create loses its connection.
    script("POST /api/v1/workspaces/ws-1/nodes", {{{"status", 201}, {"body", json::object()}, {"delayMs", 9'000}}});
    script("POST /api/v1/workspaces/ws-1/services", {{{"close", true}}});
    service->provisionForSignedInWorkspace("svc", std::nullopt);
    const State s = state();
    EXPECT_TRUE(s.completed);
    const auto nodeRecover = requestsTo("POST", "/api/v1/workspaces/ws-1/nodes/recover");
    ASSERT_EQ(nodeRecover.size(), 1u);
    EXPECT_EQ(bodyOf(nodeRecover[0]), bodyOf(requestsTo("POST", "/api/v1/workspaces/ws-1/nodes").at(0)));
    EXPECT_EQ(bodyOf(nodeRecover[0]).at("nodeId"), *s.nodeId);
    ASSERT_EQ(requestsTo("POST", "/api/v1/workspaces/ws-1/services/recover").size(), 1u);
}

TEST_F(PellixProvisioningTest, AnUnauthorisedAnswerIsRefreshedAndRepeatedOnce) {
    signIn();
    const std::size_t tokensBefore = requestsTo("POST", "/oauth2/token").size();
    fake->control({{"expireAccessTokens", true}});
    EXPECT_EQ(service->workspaces().size(), 1u);
    EXPECT_EQ(requestsTo("POST", "/oauth2/token").size(), tokensBefore + 1);
    EXPECT_EQ(requestsTo("GET", "/api/v1/workspaces").size(), 3u);  // the sign-in's, the refused and the repeat

    // A second 401 is final.
    script("GET /api/v1/workspaces", {{{"status", 401}}, {{"status", 401}}});
    try {
        service->workspaces();
        ADD_FAILURE() << "a second 401 passed";
    } catch (const NodeOnboardingService::HttpFailure& failure) {
        EXPECT_EQ(failure.statusCode(), 401);
    }
    EXPECT_EQ(requestsTo("POST", "/oauth2/token").size(), tokensBefore + 2);
    EXPECT_EQ(requestsTo("GET", "/api/v1/workspaces").size(), 5u);
}

TEST_F(PellixProvisioningTest, ATokenThatExpiresWithinFifteenSecondsIsRefreshedFirst) {
    signIn();
    const auto expireIn = [this](std::int64_t seconds) {
        const std::int64_t at = clock.currentTimeMillis() / 1000 + seconds;
        service->store().update([at](State& s) { s.accessTokenExpiresAt = at; });
    };
    const std::size_t tokensBefore = requestsTo("POST", "/oauth2/token").size();
    expireIn(16);
    service->workspaces();
    EXPECT_EQ(requestsTo("POST", "/oauth2/token").size(), tokensBefore);
    const std::string oldToken = *state().accessToken;
    expireIn(15);
    service->workspaces();
    EXPECT_EQ(requestsTo("POST", "/oauth2/token").size(), tokensBefore + 1);
    EXPECT_NE(*state().accessToken, oldToken);
    EXPECT_EQ(requestsTo("GET", "/api/v1/workspaces").back().at("headers").at("Authorization"),
              "Bearer " + *state().accessToken);
}

TEST_F(PellixProvisioningTest, ChoosesTheStoredOrTheOnlyManageableWorkspace) {
    signIn();
    const json one = {{"id", "ws-1"}, {"name", "One"}, {"canManage", true}};
    const json two = {{"id", "team a/b"}, {"name", "Team"}, {"role", "admin"}, {"canManage", true}};

    // Only "canManage": true counts; a missing role is empty.
    fake->control({{"workspaces",
                    {{{"id", "x"}, {"name", "X"}, {"canManage", false}},
                     {{"id", "y"}, {"name", "Y"}},
                     {{"id", "z"}, {"name", "Z"}, {"canManage", "true"}},
                     one}}});
    EXPECT_EQ(service->workspaces(),
              std::vector<Json>({Json{{"id", "ws-1"}, {"name", "One"}, {"role", ""}, {"canManage", true}}}));

    fake->control({{"workspaces", {{{"id", "x"}, {"name", "X"}, {"canManage", false}}}}});
    EXPECT_TRUE(service->workspaces().empty());
    constexpr const char* NOT_ONE = "The Pellix sign-in did not identify a single manageable workspace";
    EXPECT_EQ(failureOf<platform::IllegalStateException>([&] { service->provisionForSignedInWorkspace("svc", {}); }),
              NOT_ONE);

    fake->control({{"workspaces", {one, two}}});
    EXPECT_EQ(failureOf<platform::IllegalStateException>([&] { service->provisionForSignedInWorkspace("svc", {}); }),
              NOT_ONE);
    EXPECT_EQ(state().lastError, NOT_ONE);

    // The stored workspace is found among several; its id never adds a path segment.
    service->store().update([](State& s) { s.workspaceId = "team a/b"; });
    service->provisionForSignedInWorkspace("svc", {});
    EXPECT_EQ(requestsTo("POST", "/api/v1/workspaces/team%20a%2Fb/nodes").size(), 1u);
    EXPECT_EQ(state().workspaceId, "team a/b");
    EXPECT_EQ(state().workspaceName, "Team");

    fake->control({{"workspaces", {{"workspaces", json::array()}}}});
    EXPECT_EQ(failureOf<platform::IllegalStateException>([&] { service->workspaces(); }),
              "Workspace API returned an invalid response");
}

TEST_F(PellixProvisioningTest, RefusesBadInputAndAMissingSignIn) {
    EXPECT_EQ(failureOf<platform::IllegalStateException>([&] { service->workspaces(); }), "Pellix login is required");
    EXPECT_EQ(failureOf<platform::IllegalArgumentException>([&] { service->provisionForSignedInWorkspace(" ", {}); }),
              "Service name is required");
    EXPECT_EQ(failureOf<platform::IllegalArgumentException>(
                  [&] { service->provisionForSignedInWorkspace(std::nullopt, {}); }),
              "Service name is required");
    for (const auto& [workspace, name] : std::vector<std::pair<std::string, std::string>>{{"", "n"}, {"w", " "}})
        EXPECT_EQ(failureOf<platform::IllegalArgumentException>(
                      [&] { service->provisionProxy(workspace, name, name, std::nullopt); }),
                  "Workspace and names are required");
    EXPECT_FALSE(state().nodeId);
    EXPECT_EQ(failureOf<platform::IllegalStateException>([&] { service->provisionProxy("ws-1", "n", "n", {}); }),
              "Pellix login is required");
    EXPECT_TRUE(fake->requests().empty());
}

// A change to the node's or the service's answer, and what provisioning makes of it.
struct AnswerCase {
    const char* name;
    json control;
    const char* failure;  // null: accepted
};

void PrintTo(const AnswerCase& c, std::ostream* out) {
    *out << c.name;
}

class PellixAnswerTest : public PellixProvisioningTest, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(PellixAnswerTest, ChecksWhatTheServerAnswers) {
    const AnswerCase& c = GetParam();
    signIn();
    fake->control(c.control);
    if (!c.failure) {
        service->provisionForSignedInWorkspace("svc", std::nullopt);
        EXPECT_TRUE(state().completed);
        return;
    }
    EXPECT_EQ(failureOf<platform::IllegalStateException>(
                  [&] { service->provisionForSignedInWorkspace("svc", std::nullopt); }),
              c.failure);
    const State s = state();
    EXPECT_TRUE(s.nodeId);  // generated before the first request and kept
    EXPECT_FALSE(s.remoteMcpBearerCredential);
    EXPECT_FALSE(s.completed);
    EXPECT_EQ(s.lastError, c.failure);
    EXPECT_TRUE(started.empty());
}

constexpr const char* BAD_ENDPOINT = "Pellix returned an invalid callback endpoint";

INSTANTIATE_TEST_SUITE_P(
    Answers, PellixAnswerTest,
    ::testing::Values(AnswerCase{"portOne", {{"callbackPort", 1}}, nullptr},
                      AnswerCase{"portMax", {{"callbackPort", 65535}}, nullptr},
                      AnswerCase{"portAsText", {{"callbackPort", "2222"}}, nullptr},
                      AnswerCase{"portZero", {{"callbackPort", 0}}, BAD_ENDPOINT},
                      AnswerCase{"portTooLarge", {{"callbackPort", 65536}}, BAD_ENDPOINT},
                      AnswerCase{"portMissing", {{"omitNodeMembers", {"callbackPort"}}}, BAD_ENDPOINT},
                      AnswerCase{"portNotANumber",
                                 {{"callbackPort", "ssh"}},
                                 "Pellix response member callbackPort is not an integer"},
                      AnswerCase{"blankHost", {{"callbackHost", " "}}, "Pellix response is missing callbackHost"},
                      AnswerCase{"noCloudKey",
                                 {{"omitNodeMembers", {"cloudPublicKey"}}},
                                 "Pellix response is missing cloudPublicKey"},
                      AnswerCase{"noNodeObject", {{"omitNodeMembers", {"node"}}}, "Pellix response is missing node"},
                      AnswerCase{"otherNodeId",
                                 {{"nodeIdOverride", "2c7f0e58-8a36-4b8e-9f4f-0d3c1c0a9b11"}},
                                 "Pellix returned an unexpected node identifier"},
                      AnswerCase{"otherServiceId",
                                 {{"serviceIdOverride", "2c7f0e58-8a36-4b8e-9f4f-0d3c1c0a9b11"}},
                                 "Pellix returned an unexpected service identifier"},
                      AnswerCase{"noCredential",
                                 {{"omitServiceMembers", {"remoteMcpBearerCredential"}}},
                                 "Pellix response is missing remoteMcpBearerCredential"}),
    [](const ::testing::TestParamInfo<AnswerCase>& info) { return std::string(info.param.name); });

TEST_F(PellixProvisioningTest, TheRecordIsSavedWhenTheLinkDoesNotComeUp) {
    signIn();
    service->setCallbackStarter({});
    EXPECT_EQ(failureOf<platform::IllegalStateException>([&] { service->provisionForSignedInWorkspace("svc", {}); }),
              "Callback starter is unavailable");
    EXPECT_TRUE(state().remoteMcpBearerCredential);
    EXPECT_FALSE(state().completed);

    service->setCallbackStarter([this](const callback::PellixCallbackConfiguration& configuration) {
        started.push_back(configuration);
        throw platform::IllegalStateException("Pellix callback did not authenticate before onboarding timeout");
    });
    EXPECT_EQ(failureOf<platform::IllegalStateException>([&] { service->provisionForSignedInWorkspace("svc", {}); }),
              "Pellix callback did not authenticate before onboarding timeout");
    const State s = state();
    EXPECT_TRUE(s.nodeId && s.serviceId && s.remoteMcpBearerCredential);
    EXPECT_FALSE(s.completed);
    EXPECT_EQ(started.size(), 1u);
    // The link keeps trying; when it authenticates the node runtime completes onboarding.
    service->completeIfReady();
    EXPECT_TRUE(state().completed);
}

}  // namespace
}  // namespace mcpcov::nodeonboarding::test
