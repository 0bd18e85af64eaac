// The onboarding gate in front of the tool pipeline: refusals until onboarding completes, then
// the Covrel gate or nothing by the operator's choice, with the state read once per call.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mcp/fernwick/AbstractDeviceStore.h"
#include "mcp/fernwick/DeviceCredentials.h"
#include "mcp/fernwick/FernwickService.h"
#include "mcp/support/HandleRegistry.h"
#include "mcp/toolset/McpToolset.h"
#include "mcp/toolset/McpToolsetHelpers.h"
#include "mcpcov/covrel/CovrelTestSupport.h"
#include "mcpcov/covrel/CovrelToolGate.h"
#include "mcpcov/nodeonboarding/NodeOnboardingService.h"
#include "mcpcov/nodeonboarding/OnboardingToolGate.h"
#include "platform/Errors.h"
#include "support/TempDir.h"

namespace mcpcov::nodeonboarding {
namespace {

using GateState = NodeOnboardingService::GateState;
using mcp::framework::CallToolResult;
using mcp::support::ToolPermissionDenied;
using Json = mcp::support::Json;

const mcp::support::GatedTool& tool(std::string_view name) {
    return *mcp::toolset::McpToolset::gatedTools().fromToolName(name);
}

// The Covrel gate with its decisions replaced by a record of what reached it.
class RecordingCovrelGate : public covrel::CovrelToolGate {
public:
    using covrel::CovrelToolGate::CovrelToolGate;
    using covrel::CovrelToolGate::verify;
    std::optional<std::string> verify(const mcp::support::GatedTool& gated, const Json& arguments,
                                      const std::optional<mcp::support::ExecutionContext>&) override {
        events.push_back("verify " + std::string(gated.toolName()));
        if (refuse) throw ToolPermissionDenied("Covrel denied command execution: policy");
        return std::string("Covrel requires confirmation: check");
    }
    void completed(const mcp::support::GatedTool& gated, const Json&, const CallToolResult*, mcp::support::Timestamp,
                   mcp::support::Timestamp) override {
        events.push_back("completed " + std::string(gated.toolName()));
    }
    std::vector<std::string> events;
    bool refuse = false;
};

// What the test's extension factory makes while no test of this suite runs (other suites of the
// program register factories of their own, and every factory must make something).
class IdleExtension : public mcp::fernwick::FernwickServiceExtension {};

class OnboardingToolGateTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        static bool registered = false;
        if (registered) return;
        registered = true;
        mcp::fernwick::FernwickServiceExtension::addFactory(
            []() -> std::shared_ptr<mcp::fernwick::FernwickServiceExtension> {
                if (current) return current;
                return std::make_shared<IdleExtension>();
            });
    }
    void SetUp() override {
        current = covrelWorkspace.shared();
        fernwick = std::make_unique<mcp::fernwick::FernwickService>(
            std::make_shared<mcp::fernwick::FernwickDeviceStore>(dir / "fw", "fw.p12", "pw"));
        service = std::make_unique<NodeOnboardingService>(dir / "state", *fernwick, "http://127.0.0.1:7693",
                                                          "https://pellix.example", std::nullopt, 7693, "/mcp");
        covrelGate = std::make_shared<RecordingCovrelGate>(*fernwick);
    }
    void TearDown() override {
        covrelGate.reset();
        service.reset();
        fernwick.reset();
        current.reset();
    }

    // The whole pipeline with a handler that records that it ran.
    CallToolResult run(OnboardingToolGate& gate, std::string_view name, const Json& arguments = Json::object()) {
        return mcp::toolset::McpToolset::runGated(gate, registry, {std::string(name), arguments, std::nullopt},
                                                  [&](const Json&) {
                                                      ++handlerRuns;
                                                      return mcp::toolset::McpToolsetHelpers::ok(Json{{"ok", true}});
                                                  });
    }

    static std::string verdict(OnboardingToolGate& gate, std::string_view name) {
        try {
            std::optional<std::string> answer = gate.verify(tool(name), Json::object(), std::nullopt);
            return answer ? "confirm: " + *answer : "<allowed>";
        } catch (const ToolPermissionDenied& e) {
            return e.what();
        }
    }

    // What a finished enrolment leaves: the device store's registration and the state's record.
    void enrolCovrel() {
        const std::string server = "https://covrel.example";
        covrelWorkspace.store().initServer(server);
        mcp::fernwick::DeviceCredentials credentials;
        credentials.serverUrl = server;
        credentials.accessToken = "access-token";
        credentials.accessTokenExpiresAt = 4'000'000'000;
        covrelWorkspace.store().saveCredentials(credentials);
        covrelWorkspace.store().saveDpopPrivateKey(server, "{}");
        service->store().update([&](NodeOnboardingService::State& s) {
            s.covrelServer = server;
            s.covrelDeviceCode = "device-code";
            s.covrelReady = true;
        });
        service->completeIfReady();
    }

    static inline std::shared_ptr<covrel::CovrelService> current;
    test_support::TempDir dir{"onboarding-gate"};
    covrel::test::Workspace covrelWorkspace;
    std::unique_ptr<mcp::fernwick::FernwickService> fernwick;
    std::unique_ptr<NodeOnboardingService> service;
    std::shared_ptr<RecordingCovrelGate> covrelGate;
    mcp::support::HandleRegistry registry;
    int handlerRuns = 0;
};

TEST_F(OnboardingToolGateTest, EveryGatedToolIsRefusedUntilOnboardingCompletes) {
    std::shared_ptr<OnboardingToolGate> gate = service->gated(covrelGate);
    for (const mcp::support::StandardGatedTool* gated : mcp::toolset::McpToolset::gatedTools().values()) {
        CallToolResult result = run(*gate, gated->toolName());
        ASSERT_TRUE(result.isError) << gated->toolName();
        EXPECT_EQ(result.content[0]["text"], OnboardingToolGate::INCOMPLETE_TEXT) << gated->toolName();
    }
    EXPECT_EQ(handlerRuns, 0);
    EXPECT_TRUE(covrelGate->events.empty());
    EXPECT_FALSE(gate->enforcesCommandBoundary());
}

TEST_F(OnboardingToolGateTest, AfterCompletionWithoutCovrelEveryCallIsAllowedAndNothingIsReported) {
    std::shared_ptr<OnboardingToolGate> gate = service->gated(covrelGate);
    service->selectCapabilities(false, false);
    CallToolResult result = run(*gate, "sftp_ls", Json{{"sftpHandle", "sftp-1"}, {"path", "/"}});
    EXPECT_FALSE(result.isError) << result.toJson();
    EXPECT_EQ(handlerRuns, 1);
    EXPECT_FALSE(gate->enforcesCommandBoundary());
    EXPECT_EQ(verdict(*gate, "ssh_exec"), "<allowed>");
    gate->completed(tool("ssh_exec"), Json::object(), nullptr, {}, {});
    EXPECT_TRUE(covrelGate->events.empty());

    // Choosing a capability again takes completion away: the next call is refused.
    service->selectCapabilities(true, false);
    EXPECT_EQ(verdict(*gate, "ssh_exec"), OnboardingToolGate::INCOMPLETE_TEXT);
}

TEST_F(OnboardingToolGateTest, WithCovrelChosenTheCovrelGateDecidesAndHearsTheOutcome) {
    std::shared_ptr<OnboardingToolGate> gate = service->gated(covrelGate);
    service->selectCapabilities(true, false);
    EXPECT_EQ(verdict(*gate, "ssh_exec"), OnboardingToolGate::INCOMPLETE_TEXT);
    EXPECT_TRUE(covrelGate->events.empty());

    enrolCovrel();
    ASSERT_TRUE(service->store().snapshot().completed);
    EXPECT_TRUE(gate->enforcesCommandBoundary());
    EXPECT_EQ(verdict(*gate, "ssh_exec"), "confirm: Covrel requires confirmation: check");
    covrelGate->refuse = true;
    EXPECT_EQ(verdict(*gate, "ssh_exec"), "Covrel denied command execution: policy");
    gate->completed(tool("ssh_exec"), Json::object(), nullptr, {}, {});
    EXPECT_EQ(covrelGate->events,
              (std::vector<std::string>{"verify ssh_exec", "verify ssh_exec", "completed ssh_exec"}));

    // The same state without a Covrel gate: allowed, and no command boundary.
    std::shared_ptr<OnboardingToolGate> bare = service->gated(nullptr);
    EXPECT_EQ(verdict(*bare, "ssh_exec"), "<allowed>");
    EXPECT_FALSE(bare->enforcesCommandBoundary());
}

TEST_F(OnboardingToolGateTest, OneCallSeesOneReadingOfTheState) {
    std::vector<GateState> states{{true, true}, {false, false}, {true, false}};
    std::size_t reads = 0;
    OnboardingToolGate gate(covrelGate, [&] { return states.at(std::min(reads++, states.size() - 1)); });

    // Boundary, verify and completed of one call: one reading, though the state changed after it.
    EXPECT_TRUE(gate.enforcesCommandBoundary());
    EXPECT_EQ(verdict(gate, "ssh_exec"), "confirm: Covrel requires confirmation: check");
    gate.completed(tool("ssh_exec"), Json::object(), nullptr, {}, {});
    EXPECT_EQ(reads, 1u);
    EXPECT_EQ(covrelGate->events, (std::vector<std::string>{"verify ssh_exec", "completed ssh_exec"}));

    // A verify with no boundary step before it (and a second one) reads afresh.
    EXPECT_EQ(verdict(gate, "ssh_exec"), OnboardingToolGate::INCOMPLETE_TEXT);
    EXPECT_EQ(verdict(gate, "ssh_exec"), "<allowed>");
    EXPECT_EQ(reads, 3u);

    // The next call starts its own reading, even after a refused verify left the slot behind.
    states = {{false, false}};
    reads = 0;
    EXPECT_FALSE(gate.enforcesCommandBoundary());
    EXPECT_EQ(verdict(gate, "ssh_exec"), OnboardingToolGate::INCOMPLETE_TEXT);
    EXPECT_EQ(reads, 1u);
}

TEST_F(OnboardingToolGateTest, AFailedReadingFailsTheCallInsteadOfRefusingIt) {
    OnboardingToolGate gate(
        covrelGate, []() -> GateState { throw platform::IllegalStateException("Unable to copy onboarding state"); });
    EXPECT_THROW(gate.enforcesCommandBoundary(), platform::IllegalStateException);
    try {
        gate.verify(tool("ssh_exec"), Json::object(), std::nullopt);
        FAIL() << "verify passed";
    } catch (const ToolPermissionDenied&) {
        FAIL() << "a failed reading is not a refusal";
    } catch (const platform::IllegalStateException& e) {
        EXPECT_STREQ(e.what(), "Unable to copy onboarding state");
    }
    EXPECT_TRUE(covrelGate->events.empty());
}

}  // namespace
}  // namespace mcpcov::nodeonboarding
