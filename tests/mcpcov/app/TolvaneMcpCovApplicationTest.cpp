// The command's decisions in process: what a command line and an environment make of the node
// runtime's settings, which gate call builds, and what call refuses before it makes a runtime.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mcp/fernwick/AbstractDeviceStore.h"
#include "mcp/fernwick/FernwickService.h"
#include "mcpcov/app/TolvaneMcpCovApplication.h"
#include "mcpcov/covrel/CovrelService.h"
#include "mcpcov/covrel/CovrelToolGate.h"
#include "mcpcov/node/McpNodeRuntime.h"
#include "platform/Errors.h"
#include "support/TempDir.h"

namespace mcpcov::app {
namespace {

using Environment = std::map<std::string, std::string>;
using mcp::runtime::Mode;

const std::string CALLBACK_CONFIG =
    "enabled=true\n"
    "nodeId=3F2504E0-4F89-11D3-9A0C-0305E82C3301\n"
    "serviceId=1-2-3-4-5\n"
    "callbackHost=proxy.example\n"
    "callbackPort=2222\n"
    "cloudPublicKey=ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOv cloud\n"
    "remoteMcpBearerCredential=bearer-secret-value\n"
    "mcpEndpointHost=127.0.0.1\n"
    "mcpEndpointPort=7693\n"
    "mcpEndpointPath=/mcp\n";

// What call stopped at: the settings and the gate it was about to hand the runtime.
struct Stopped {
    NodeSettings settings;
    std::shared_ptr<mcp::support::ToolGate> gate;
};

class TolvaneMcpCovApplicationTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        static test_support::TempDir covrel("mcpcov-app-covrel");
        static bool installed = false;
        if (!installed) covrel::CovrelService::install(covrel.path(), {});
        installed = true;
    }

    void SetUp() override {
        configFile_ = dir_ / "callback.properties";
        std::ofstream(configFile_, std::ios::binary) << CALLBACK_CONFIG;
        std::filesystem::permissions(configFile_,
                                     std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    }

    // An application over the test's Fernwick service and `environment`; its factory records
    // what call hands it and stops call there.
    std::unique_ptr<TolvaneMcpCovApplication> application(Environment environment = {}) {
        auto lookup = [environment](std::string_view name) -> std::optional<std::string> {
            auto it = environment.find(std::string(name));
            return it == environment.end() ? std::nullopt : std::optional<std::string>(it->second);
        };
        auto factory = [this](const NodeSettings& s,
                              std::shared_ptr<mcp::support::ToolGate> gate) -> std::unique_ptr<node::McpNodeRuntime> {
            stopped_ = Stopped{s, std::move(gate)};
            throw StopHere();
        };
        return std::make_unique<TolvaneMcpCovApplication>(fernwick_, lookup, factory);
    }

    std::unique_ptr<TolvaneMcpCovApplication> parsed(std::vector<std::string> args, Environment environment = {}) {
        std::vector<const char*> argv{"tolvane-ssh-mcp-cov"};
        for (std::string& arg : args)
            argv.push_back(arg == "CONFIG" ? configFile_.c_str() : arg.c_str());
        auto app = application(std::move(environment));
        std::optional<int> exit = app->parse(static_cast<int>(argv.size()), argv.data());
        EXPECT_FALSE(exit.has_value()) << "the arguments did not parse";
        return app;
    }

    // Runs call up to the runtime's creation; the failure text when it fails before.
    std::optional<std::string> callUntilTheRuntime(TolvaneMcpCovApplication& app) {
        stopped_.reset();
        try {
            app.call();
        } catch (const StopHere&) {
            return std::nullopt;
        } catch (const std::exception& e) {
            return std::string(e.what());
        }
        return "call returned";
    }

    struct StopHere {};

    test_support::TempDir dir_{"mcpcov-app"};
    std::filesystem::path configFile_;
    std::shared_ptr<mcp::fernwick::FernwickService> fernwick_ =
        std::make_shared<mcp::fernwick::FernwickService>(std::make_shared<mcp::fernwick::FernwickDeviceStore>(
            dir_ / "fernwick", std::string(mcp::fernwick::FernwickDeviceStore::KEYSTORE_FILE)));
    std::optional<Stopped> stopped_;
};

struct DecisionCase {
    const char* name;
    std::vector<std::string> args;
    Environment environment;
    Mode mode;
    bool onboarding;
    // The gate call builds (Covrel's or none) and whether a Covrel option was given.
    bool covrel;
    bool covrelGiven;
};

class OnboardingDecisionTest : public TolvaneMcpCovApplicationTest,
                               public ::testing::WithParamInterface<DecisionCase> {};

TEST_P(OnboardingDecisionTest, DecidesModeOnboardingAndGate) {
    const DecisionCase& c = GetParam();
    auto app = parsed(c.args, c.environment);
    NodeSettings s = app->settings();
    EXPECT_EQ(s.mode, c.mode);
    EXPECT_EQ(s.onboarding, c.onboarding);
    EXPECT_EQ(s.covrel, c.covrel);
    EXPECT_EQ(s.covrelGiven, c.covrelGiven);

    // call hands the runtime the gate the decision names: a Covrel gate, or none at all. The
    // loopback host keeps the open-gateway refusal out of the way.
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--host", "127.0.0.1"});
    auto runnable = parsed(args, c.environment);
    ASSERT_EQ(callUntilTheRuntime(*runnable), std::nullopt);
    ASSERT_TRUE(stopped_.has_value());
    EXPECT_EQ(stopped_->settings.onboarding, c.onboarding);
    EXPECT_EQ(dynamic_cast<covrel::CovrelToolGate*>(stopped_->gate.get()) != nullptr, c.covrel);
    EXPECT_EQ(stopped_->gate != nullptr, c.covrel);
}

INSTANTIATE_TEST_SUITE_P(
    Table, OnboardingDecisionTest,
    ::testing::Values(
        DecisionCase{"NothingGiven", {}, {}, Mode::STDIO, false, true, false},
        DecisionCase{"HttpAlone", {"--mode", "http"}, {}, Mode::HTTP, true, true, false},
        DecisionCase{"HttpWithBlankToken", {"--mode", "http"}, {{"MCP_TOKEN", "   "}}, Mode::HTTP, true, true, false},
        DecisionCase{"HttpWithToken", {"--mode", "http"}, {{"MCP_TOKEN", "tok"}}, Mode::HTTP, false, true, false},
        DecisionCase{"HttpNoCovrel", {"--mode", "http", "--no-covrel"}, {}, Mode::HTTP, false, false, true},
        DecisionCase{"HttpCovrel", {"--mode", "http", "--covrel"}, {}, Mode::HTTP, false, true, true},
        // The later of a pair wins; either one counts as a choice.
        DecisionCase{
            "NoCovrelThenCovrel", {"--mode", "http", "--no-covrel", "--covrel"}, {}, Mode::HTTP, false, true, true},
        DecisionCase{"OnboardingTurnsCovrelBackOn",
                     {"--mode", "http", "--onboarding", "--no-covrel"},
                     {},
                     Mode::HTTP,
                     true,
                     true,
                     true},
        DecisionCase{"NoOnboardingInHttp", {"--mode", "http", "--no-onboarding"}, {}, Mode::HTTP, false, true, false},
        DecisionCase{"NoOnboardingInStdio", {"--no-onboarding"}, {}, Mode::STDIO, false, true, false},
        DecisionCase{"OnboardingThenNoOnboarding",
                     {"--mode", "http", "--onboarding", "--no-onboarding"},
                     {},
                     Mode::HTTP,
                     false,
                     true,
                     false},
        DecisionCase{"OnboardingWithToken",
                     {"--mode", "http", "--onboarding"},
                     {{"MCP_TOKEN", "tok"}},
                     Mode::HTTP,
                     true,
                     true,
                     false},
        DecisionCase{"CallbackConfiguration",
                     {"--mode", "http", "--pellix-callback-config", "CONFIG"},
                     {},
                     Mode::HTTP,
                     false,
                     true,
                     false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TolvaneMcpCovApplicationTest, TheOptionsDefaultsAndTheEnvironmentWordLists) {
    NodeSettings s = parsed({})->settings();
    EXPECT_EQ(s.host, "0.0.0.0");
    EXPECT_EQ(s.port, 7693);
    EXPECT_EQ(s.endpoint, "/mcp");
    EXPECT_FALSE(s.debugRequests);
    EXPECT_EQ(s.mcpToken, std::nullopt);
    EXPECT_TRUE(s.updateChecks);
    EXPECT_EQ(s.pellixIssuer, std::nullopt);
    EXPECT_FALSE(s.callbackConfiguration.has_value());
    EXPECT_FALSE(s.onboardingContainerLocal);

    struct Case {
        Environment environment;
        std::vector<std::string> args;
        bool debug;
        bool updateChecks;
        std::optional<std::string> issuer;
        std::optional<std::string> token;
    };
    for (const Case& c : {
             Case{{{"MCP_DEBUG_REQUESTS", "YES"}}, {}, true, true, std::nullopt, std::nullopt},
             Case{{{"MCP_DEBUG_REQUESTS", " on "}}, {}, true, true, std::nullopt, std::nullopt},
             Case{{{"MCP_DEBUG_REQUESTS", "2"}}, {}, false, true, std::nullopt, std::nullopt},
             Case{{{"MCP_DEBUG_REQUESTS", "0"}}, {"--debug-requests"}, true, true, std::nullopt, std::nullopt},
             Case{{{"MCP_UPDATE_CHECK", "  Off  "}}, {}, false, false, std::nullopt, std::nullopt},
             Case{{{"MCP_UPDATE_CHECK", "disabled"}}, {}, false, false, std::nullopt, std::nullopt},
             Case{{{"MCP_UPDATE_CHECK", "maybe"}}, {}, false, true, std::nullopt, std::nullopt},
             Case{{{"MCP_UPDATE_CHECK", " "}}, {}, false, true, std::nullopt, std::nullopt},
             Case{{{"PELLIX_ISSUER", " https://issuer.example "}},
                  {"--pellix-issuer", "   "},
                  false,
                  true,
                  "https://issuer.example",
                  std::nullopt},
             Case{{{"PELLIX_ISSUER", "https://env.example"}},
                  {"--pellix-issuer", " https://option.example "},
                  false,
                  true,
                  "https://option.example",
                  std::nullopt},
             Case{{{"PELLIX_ISSUER", "  "}}, {}, false, true, std::nullopt, std::nullopt},
             // The token goes to the runtime as it is, blanks included.
             Case{{{"MCP_TOKEN", " tok "}}, {}, false, true, std::nullopt, " tok "},
         }) {
        NodeSettings t = parsed(c.args, c.environment)->settings();
        const std::string label = c.environment.begin()->first + "=" + c.environment.begin()->second;
        EXPECT_EQ(t.debugRequests, c.debug) << label;
        EXPECT_EQ(t.updateChecks, c.updateChecks) << label;
        EXPECT_EQ(t.pellixIssuer, c.issuer) << label;
        EXPECT_EQ(t.mcpToken, c.token) << label;
    }

    NodeSettings all = parsed({"--mode", "http", "--host", "127.0.0.2", "--port", "8000", "--endpoint", "/x",
                               "--onboarding-base-url", "https://node.example", "--onboarding-state-dir", "/srv/state",
                               "--onboarding-container-local", "--pellix-callback-config", "CONFIG"})
                           ->settings();
    EXPECT_EQ(all.host, "127.0.0.2");
    EXPECT_EQ(all.port, 8000);
    EXPECT_EQ(all.endpoint, "/x");
    EXPECT_EQ(all.onboardingBaseUrl, "https://node.example");
    EXPECT_EQ(all.onboardingStateDir, std::filesystem::path("/srv/state"));
    EXPECT_TRUE(all.onboardingContainerLocal);
    ASSERT_TRUE(all.callbackConfiguration.has_value());
    EXPECT_EQ(all.callbackConfiguration->nodeId(), "3f2504e0-4f89-11d3-9a0c-0305e82c3301");
    EXPECT_FALSE(parsed({"--onboarding-container-local", "--no-onboarding-container-local"})
                     ->settings()
                     .onboardingContainerLocal);
}

TEST_F(TolvaneMcpCovApplicationTest, CallRefusesBeforeItMakesARuntime) {
    struct Case {
        std::vector<std::string> args;
        Environment environment;
        std::string failure;
    };
    for (const Case& c : {
             Case{{"--onboarding"}, {}, "--onboarding requires --mode http"},
             // No token source on an address others can reach: refused with what to change.
             Case{{"--mode", "http", "--no-covrel"},
                  {},
                  "refusing to serve HTTP on 0.0.0.0 without a token: set MCP_TOKEN, pass --host 127.0.0.1, or "
                  "use --onboarding for first-run setup"},
             Case{{"--mode", "http", "--covrel", "--host", "::"},
                  {{"MCP_TOKEN", "  "}},
                  "refusing to serve HTTP on :: without a token"},
             Case{{"--mode", "http", "--pellix-callback-config", "/nonexistent/callback.properties"}, {}, "callback"},
         }) {
        auto app = parsed(c.args, c.environment);
        std::optional<std::string> failure = callUntilTheRuntime(*app);
        ASSERT_TRUE(failure.has_value()) << c.failure;
        EXPECT_NE(failure->find(c.failure), std::string::npos) << *failure;
        EXPECT_FALSE(stopped_.has_value()) << c.failure;
    }

    // Each token source lets the node serve on every address.
    for (const Case& c :
         {Case{{"--mode", "http", "--no-covrel"}, {{"MCP_TOKEN", "tok"}}, ""}, Case{{"--mode", "http"}, {}, ""},
          Case{{"--mode", "http", "--pellix-callback-config", "CONFIG"}, {}, ""}}) {
        auto app = parsed(c.args, c.environment);
        EXPECT_EQ(callUntilTheRuntime(*app), std::nullopt);
        EXPECT_TRUE(stopped_.has_value());
    }
}

TEST_F(TolvaneMcpCovApplicationTest, UsageErrorsGiveTwoAndHelpAndVersionZero) {
    struct Case {
        std::vector<const char*> args;
        int exit;
    };
    for (const Case& c :
         {Case{{"--mode", "HTTP"}, 2}, Case{{"--mode", "sse"}, 2}, Case{{"--bogus"}, 2}, Case{{"--port", "seven"}, 2},
          Case{{"--port", "70000"}, 2}, Case{{"--port"}, 2}, Case{{"--covrel=false"}, 2}, Case{{"--help"}, 0},
          Case{{"-h"}, 0}, Case{{"-V"}, 0}, Case{{"--version"}, 0}}) {
        std::vector<const char*> argv{"tolvane-ssh-mcp-cov"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        std::optional<int> exit = application()->parse(static_cast<int>(argv.size()), argv.data());
        testing::internal::GetCapturedStdout();
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(exit, c.exit) << c.args[0];
        if (c.exit == 2) {
            EXPECT_NE(err.find("Usage: tolvane-ssh-mcp-cov [OPTIONS]"), std::string::npos) << err;
        }
    }
}

}  // namespace
}  // namespace mcpcov::app
