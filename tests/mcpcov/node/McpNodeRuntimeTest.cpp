// The node runtime: its construction and start checks, the bearer tokens its HTTP endpoint takes
// (real HTTP on 127.0.0.1), the callback link driven through a stand-in link, and first-run
// onboarding over a real onboarding service on a temporary state directory.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "mcp/fernwick/AbstractDeviceStore.h"
#include "mcp/fernwick/FernwickService.h"
#include "mcpcov/covrel/CovrelService.h"
#include "mcpcov/covrel/CovrelToolGate.h"
#include "mcpcov/node/McpNodeRuntime.h"
#include "mcpcov/nodeonboarding/NodeOnboardingService.h"
#include "mcpcov/nodeonboarding/OnboardingToolGate.h"
#include "pellix/callback/TrustedMcpTarget.h"
#include "platform/Clock.h"
#include "platform/Errors.h"
#include "support/SshdPeer.h"
#include "support/TempDir.h"

namespace mcpcov::node {
namespace {

using Json = nlohmann::ordered_json;
using mcp::runtime::Mode;
using pellix::callback::TrustedMcpTarget;

const std::string NODE_ID = "3F2504E0-4F89-11D3-9A0C-0305E82C3301";
const std::string OTHER_NODE_ID = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
const std::string SERVICE_ID = "1-2-3-4-5";
const std::string CREDENTIAL = "bearer-secret-value";
const std::string INITIALIZE =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26","capabilities":{},)"
    R"("clientInfo":{"name":"node-test","version":"1.0"}}})";

struct Reply {
    int status = 0;  // 0 when no answer came
    std::string body;
    httplib::Headers headers;
    std::string header(const std::string& name) const {
        auto it = headers.find(name);
        return it == headers.end() ? "" : it->second;
    }
    Json message() const {
        std::size_t at = body.find("data: ");
        return Json::parse(at == std::string::npos ? body : body.substr(at + 6, body.find('\n', at) - at - 6));
    }
};

Reply post(int port, const std::string& path, const std::string& body, const std::optional<std::string>& token,
           const std::string& session = "") {
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(30, 0);
    httplib::Headers headers{{"Accept", "application/json, text/event-stream"}};
    if (token) headers.emplace("Authorization", "Bearer " + *token);
    if (!session.empty()) headers.emplace("Mcp-Session-Id", session);
    httplib::Result result = client.Post(path.c_str(), headers, body, "application/json");
    if (!result) return {};
    return {result->status, result->body, result->headers};
}

// The status of an MCP initialize with the token (none: no Authorization header).
int initializeStatus(int port, const std::optional<std::string>& token) {
    return post(port, "/mcp", INITIALIZE, token).status;
}

// Whether nothing answers HTTP on the port any more (a closed runtime). Short waits: on a busy
// machine another program may have taken the freed port, and that must not stall the test.
bool nothingServes(int port, const std::string& token) {
    httplib::Client client("127.0.0.1", port);
    client.set_connection_timeout(2, 0);
    client.set_read_timeout(2, 0);
    httplib::Headers headers{{"Accept", "application/json, text/event-stream"}, {"Authorization", "Bearer " + token}};
    httplib::Result result = client.Post("/mcp", headers, INITIALIZE, "application/json");
    return !result || result->status != 200;
}

// One tool call in a fresh MCP session; its result object.
Json callTool(int port, const std::string& token, const std::string& name, const Json& arguments) {
    Reply init = post(port, "/mcp", INITIALIZE, token);
    EXPECT_EQ(init.status, 200) << init.body;
    const std::string session = init.header("Mcp-Session-Id");
    post(port, "/mcp", R"({"jsonrpc":"2.0","method":"notifications/initialized"})", token, session);
    Json call = {{"jsonrpc", "2.0"},
                 {"id", 2},
                 {"method", "tools/call"},
                 {"params", {{"name", name}, {"arguments", arguments}}}};
    Reply reply = post(port, "/mcp", call.dump(), token, session);
    EXPECT_EQ(reply.status, 200) << reply.body;
    return reply.message()["result"];
}

std::string failureOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "<no failure>";
}

// A link that authenticates when told to (or after a number of polls), and records how it was
// driven.
class StandInLink : public CallbackLink {
public:
    struct Start {
        std::string registrationId, host, key, memo;
        std::int32_t port = 0;
    };

    void start(const std::string& registrationId, const std::string& serverHost, std::int32_t serverPort,
               const std::string& authorizedCloudPublicKey, const std::string& memo) override {
        if (failStart) throw platform::IOException("stand-in link refused to start");
        std::lock_guard lock(mutex_);
        started = Start{registrationId, serverHost, authorizedCloudPublicKey, memo, serverPort};
    }
    void close() noexcept override { closed = true; }
    bool isConnected() const override {
        if (closed) return false;
        if (connectAfterPolls >= 0 && ++polls > connectAfterPolls) connected = true;
        return connected;
    }

    std::optional<Start> startedWith() const {
        std::lock_guard lock(mutex_);
        return started;
    }

    bool failStart = false;
    // -1: only `connected` decides.
    int connectAfterPolls = -1;
    mutable std::atomic<int> polls{0};
    mutable std::atomic<bool> connected{false};
    std::atomic<bool> closed{false};

private:
    mutable std::mutex mutex_;
    std::optional<Start> started;
};

class McpNodeRuntimeTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        static test_support::TempDir covrel("mcpcov-node-covrel");
        static bool installed = false;
        if (!installed) covrel::CovrelService::install(covrel.path(), {});
        installed = true;
    }

    // A properties file for a link whose built-in endpoint is 127.0.0.1:`port``path`.
    std::filesystem::path configFile(std::int32_t port, const std::string& path = "/mcp", bool enabled = true,
                                     const std::string& nodeId = NODE_ID) {
        const std::filesystem::path file = dir_ / ("callback-" + std::to_string(files_++) + ".properties");
        std::ofstream(file, std::ios::binary)
            << "enabled=" << (enabled ? "true" : "false") << "\nnodeId=" << nodeId << "\nserviceId=" << SERVICE_ID
            << "\ncallbackHost=proxy.example\ncallbackPort=2222\ncloudPublicKey=ssh-ed25519 AAAA cloud\n"
            << "remoteMcpBearerCredential=" << CREDENTIAL << "\nmcpEndpointHost=127.0.0.1\nmcpEndpointPort=" << port
            << "\nmcpEndpointPath=" << path << "\nstateDirectory=" << (dir_ / "link").string() << "\n";
        std::filesystem::permissions(file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
        return file;
    }
    callback::PellixCallbackConfiguration config(std::int32_t port, const std::string& path = "/mcp",
                                                 bool enabled = true, const std::string& nodeId = NODE_ID) {
        return callback::PellixCallbackConfiguration::load(configFile(port, path, enabled, nodeId));
    }

    // What a runtime is made with; the defaults are an HTTP node on 127.0.0.1 without onboarding.
    struct Args {
        Mode mode = Mode::HTTP;
        std::optional<std::string> host = "127.0.0.1";
        std::int32_t port = 0;
        std::optional<std::string> endpoint = "/mcp";
        std::optional<callback::PellixCallbackConfiguration> configuration;
        std::optional<std::string> token;
        std::optional<std::filesystem::path> stateDirectory;
        std::optional<std::string> baseUrl;
        bool onboarding = false;
        bool covrelGate = true;
    };

    std::unique_ptr<McpNodeRuntime> runtime(Args a) {
        NodeRuntimeEnvironment environment;
        environment.clock = &clock_;
        environment.sleeper = [this](std::int64_t millis) {
            ++sleeps_;
            clock_.advance(millis);
        };
        environment.infoLog = [this](std::string_view message, std::initializer_list<std::string> args) {
            std::string line(message);
            for (const std::string& arg : args)
                if (std::size_t at = line.find("{}"); at != std::string::npos) line.replace(at, 2, arg);
            std::lock_guard lock(logMutex_);
            log_.push_back(line);
        };
        environment.linkFactory = [this](std::shared_ptr<pellix::callback::PersistentHostIdentity> identity,
                                         const std::vector<TrustedMcpTarget>& targets) {
            EXPECT_NE(identity, nullptr);
            targets_ = targets;
            links_.push_back(std::make_shared<StandInLink>());
            if (nextLinkFails_) links_.back()->failStart = true;
            if (nextLinkConnectsAfter_) links_.back()->connectAfterPolls = *nextLinkConnectsAfter_;
            return links_.back();
        };
        std::shared_ptr<mcp::support::ToolGate> gate;
        if (a.covrelGate) gate = std::make_shared<covrel::CovrelToolGate>(*fernwick_);
        return std::make_unique<McpNodeRuntime>(fernwick_, gate, a.mode, a.host, a.port, a.endpoint, false,
                                                a.configuration, a.token, false, a.stateDirectory, a.baseUrl,
                                                std::nullopt, a.onboarding, false, environment);
    }

    std::vector<std::string> log() {
        std::lock_guard lock(logMutex_);
        return log_;
    }

    // Runs the body with port_ a free port, and again from a clean slate on another when a start
    // failed because another test bound the port first: it is free only when chosen.
    void onFreePort(const std::function<void()>& body) {
        test_support::onFreePort([&](int port) {
            port_ = port;
            std::filesystem::remove_all(dir_ / "node-state");
            std::filesystem::remove_all(dir_ / "link");
            log_.clear();
            links_.clear();
            targets_.clear();
            body();
            return 0;
        });
    }

    test_support::TempDir dir_{"mcpcov-node"};
    std::shared_ptr<mcp::fernwick::FernwickService> fernwick_ =
        std::make_shared<mcp::fernwick::FernwickService>(std::make_shared<mcp::fernwick::FernwickDeviceStore>(
            dir_ / "fernwick", std::string(mcp::fernwick::FernwickDeviceStore::KEYSTORE_FILE)));
    platform::ManualClock clock_;
    std::atomic<int> sleeps_{0};
    std::mutex logMutex_;
    std::vector<std::string> log_;
    std::vector<std::shared_ptr<StandInLink>> links_;
    std::vector<TrustedMcpTarget> targets_;
    bool nextLinkFails_ = false;
    std::optional<int> nextLinkConnectsAfter_;
    int files_ = 0;
    std::int32_t port_ = 0;
};

TEST(McpNodeRuntimeHelpersTest, BlankTextsAndConstantTimeEquality) {
    EXPECT_EQ(McpNodeRuntime::requireNonBlank(" /mcp \t", "endpoint"), "/mcp");
    EXPECT_EQ(failureOf([] { McpNodeRuntime::requireNonBlank(" \t", "host"); }), "host must not be blank");
    EXPECT_EQ(failureOf([] { McpNodeRuntime::requireNonBlank(std::nullopt, "endpoint"); }),
              "endpoint must not be blank");
    EXPECT_EQ(McpNodeRuntime::blankToNull("  "), std::nullopt);
    EXPECT_EQ(McpNodeRuntime::blankToNull(std::nullopt), std::nullopt);
    EXPECT_EQ(McpNodeRuntime::blankToNull(" x y "), "x y");

    struct Case {
        std::optional<std::string> expected, given;
        bool equal;
    };
    for (const Case& c :
         {Case{"secret", "secret", true}, Case{"secret", "secreT", false}, Case{"secret", "secret2", false},
          Case{"secret", "", false}, Case{"", "", true}, Case{std::nullopt, "secret", false},
          Case{"secret", std::nullopt, false}, Case{std::nullopt, std::nullopt, false},
          Case{"\xc3\xa9", "\xc3\xa9", true}, Case{"\xc3\xa9", "e", false}})
        EXPECT_EQ(McpNodeRuntime::constantTimeEquals(c.expected, c.given), c.equal)
            << c.expected.value_or("(none)") << " / " << c.given.value_or("(none)");
}

TEST_F(McpNodeRuntimeTest, ConstructionRefusesBadSettingsBeforeMakingAnything) {
    const std::filesystem::path notADirectory = dir_ / "plain-file";
    std::ofstream(notADirectory) << "x";
    struct Case {
        const char* name;
        std::function<void(Args&)> change;
        std::string failure;
    };
    const std::vector<Case> cases{
        {"blankHost", [](Args& a) { a.host = "  "; }, "host must not be blank"},
        {"noEndpoint", [](Args& a) { a.endpoint = std::nullopt; }, "endpoint must not be blank"},
        {"onboardingWithExplicitConfiguration",
         [this](Args& a) {
             a.onboarding = true;
             a.port = 7693;
             a.configuration = config(7693, "/mcp", false);
         },
         "Explicit Pellix callback configuration cannot enable onboarding"},
        {"onboardingOnPortZero",
         [](Args& a) {
             a.onboarding = true;
             a.port = 0;
         },
         "First-run onboarding requires an explicit valid HTTP port"},
        {"onboardingAbovePortRange",
         [](Args& a) {
             a.onboarding = true;
             a.port = 65536;
         },
         "First-run onboarding requires an explicit valid HTTP port"},
        {"onboardingStateUnusable",
         [&](Args& a) {
             a.onboarding = true;
             a.port = 7693;
             a.stateDirectory = notADirectory;
         },
         "Unable to initialise protected onboarding state"},
    };
    for (const Case& c : cases) {
        Args a;
        a.stateDirectory = dir_ / "state";
        c.change(a);
        EXPECT_EQ(failureOf([&] { runtime(a); }), c.failure) << c.name;
    }
    // The unusable state's own failure rides along.
    Args a;
    a.onboarding = true;
    a.port = 7693;
    a.stateDirectory = notADirectory;
    try {
        runtime(a);
        ADD_FAILURE() << "no failure";
    } catch (const platform::IllegalStateException& e) {
        ASSERT_NE(e.getCause(), nullptr);
        EXPECT_THROW(std::rethrow_exception(e.getCause()), platform::IOException);
    }
    EXPECT_FALSE(std::filesystem::exists(dir_ / "state"));
}

struct ModeCase {
    const char* name;
    Mode mode;
    const char* host;
    // The runtime's port, and the configuration's endpoint port and path (0: the runtime's port).
    bool explicitPort;
    std::int32_t configPort;
    const char* configPath;
    std::string_view failure;
};

class CallbackModeTest : public McpNodeRuntimeTest, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(CallbackModeTest, StartRefusesAMismatchedLinkBeforeAnythingRuns) {
    const ModeCase& c = GetParam();
    const std::int32_t port = c.explicitPort ? test_support::freePorts(1)[0] : 0;
    Args a;
    a.mode = c.mode;
    a.host = c.host;
    a.port = port;
    a.configuration = config(c.configPort ? c.configPort : (port ? port : 7693), c.configPath);
    auto node = runtime(a);
    EXPECT_EQ(failureOf([&] { node->start(); }), c.failure);
    EXPECT_EQ(node->mcpRuntime().boundPort(), 0);
    EXPECT_TRUE(links_.empty());
    node->close();
    node->close();
}

INSTANTIATE_TEST_SUITE_P(
    Table, CallbackModeTest,
    ::testing::Values(
        ModeCase{"Stdio", Mode::STDIO, "127.0.0.1", true, 0, "/mcp", McpNodeRuntime::CALLBACK_NEEDS_HTTP},
        ModeCase{"AnyHost", Mode::HTTP, "0.0.0.0", true, 0, "/mcp", McpNodeRuntime::CALLBACK_NEEDS_LOOPBACK},
        ModeCase{"LocalhostByName", Mode::HTTP, "localhost", true, 0, "/mcp", McpNodeRuntime::CALLBACK_NEEDS_LOOPBACK},
        ModeCase{"PortZero", Mode::HTTP, "127.0.0.1", false, 0, "/mcp", McpNodeRuntime::CALLBACK_NEEDS_PORT},
        ModeCase{"OtherPort", Mode::HTTP, "127.0.0.1", true, 1, "/mcp", McpNodeRuntime::CALLBACK_TARGET_MISMATCH},
        ModeCase{"OtherPath", Mode::HTTP, "127.0.0.1", true, 0, "/other", McpNodeRuntime::CALLBACK_TARGET_MISMATCH}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(McpNodeRuntimeTest, ADisabledConfigurationOnlyMovesTheOAuthState) {
    Args a;
    a.configuration = config(7693, "/mcp", false);
    auto node = runtime(a);
    EXPECT_EQ(node->oauthStateDirectory(), dir_ / "link" / "oauth-state");
    EXPECT_EQ(node->mcpRuntime().oauthStateDirectory(), dir_ / "link" / "oauth-state");
    EXPECT_FALSE(node->hasAdditionalBearerTokenCheck());
    node->start();
    EXPECT_TRUE(links_.empty());
    EXPECT_FALSE(node->isCallbackConnected());
    // No token source at all: a loopback endpoint without a token, and not the proxy's credential
    // in particular.
    EXPECT_EQ(initializeStatus(node->mcpRuntime().boundPort(), std::nullopt), 200);
    node->close();

    Args none;
    EXPECT_EQ(runtime(none)->oauthStateDirectory(), std::nullopt);
}

TEST_F(McpNodeRuntimeTest, AnExplicitLinkStartsWithTheNodesEndpointAndItsCredentialIsABearerToken) {
    onFreePort([&] {
        const std::int32_t port = port_;
        struct Case {
            std::optional<std::string> mcpToken;
            // Token -> status.
            std::vector<std::pair<std::optional<std::string>, int>> decisions;
        };
        for (const Case& c :
             {Case{std::nullopt, {{CREDENTIAL, 200}, {std::nullopt, 401}, {"wrong", 401}, {CREDENTIAL + "x", 401}}},
              Case{" tok ", {{CREDENTIAL, 200}, {"tok", 200}, {" tok ", 401}, {std::nullopt, 401}}}}) {
            links_.clear();
            Args a;
            a.port = port;
            a.token = c.mcpToken;
            a.configuration = config(port);
            auto node = runtime(a);
            EXPECT_TRUE(node->hasAdditionalBearerTokenCheck());
            node->start();
            ASSERT_EQ(links_.size(), 1u);
            std::optional<StandInLink::Start> started = links_[0]->startedWith();
            ASSERT_TRUE(started.has_value());
            EXPECT_EQ(started->registrationId, "3f2504e0-4f89-11d3-9a0c-0305e82c3301");
            EXPECT_EQ(started->host, "proxy.example");
            EXPECT_EQ(started->port, 2222);
            EXPECT_EQ(started->key, "ssh-ed25519 AAAA cloud");
            EXPECT_EQ(started->memo, "tolvane-ssh-mcp-cov");
            EXPECT_EQ(targets_, std::vector<TrustedMcpTarget>{TrustedMcpTarget("127.0.0.1", port)});
            EXPECT_TRUE(std::filesystem::exists(dir_ / "link"));
            // The credential is accepted whether or not the link is up.
            for (const auto& [token, status] : c.decisions)
                EXPECT_EQ(initializeStatus(port, token), status) << token.value_or("(none)");

            node->close();
            EXPECT_TRUE(links_[0]->closed);
            node->close();
            EXPECT_TRUE(nothingServes(port, CREDENTIAL));
        }
    });
}

TEST_F(McpNodeRuntimeTest, ALinkThatFailsToStartTakesTheMcpRuntimeDown) {
    onFreePort([&] {
        const std::int32_t port = port_;
        Args a;
        a.port = port;
        a.configuration = config(port);
        nextLinkFails_ = true;
        auto node = runtime(a);
        const std::string failure = failureOf([&] { node->start(); });
        if (failure.find("Address already in use") != std::string::npos) throw platform::IOException(failure);
        EXPECT_EQ(failure, "stand-in link refused to start");
        EXPECT_TRUE(nothingServes(port, CREDENTIAL));
        ASSERT_EQ(links_.size(), 1u);
        EXPECT_TRUE(links_[0]->closed);
        EXPECT_FALSE(node->isCallbackConnected());

        // A state directory that cannot be made is an I/O failure of the start, and no link is made.
        nextLinkFails_ = false;
        std::filesystem::remove_all(dir_ / "link");
        std::ofstream(dir_ / "link") << "not a directory";
        auto blocked = runtime(a);
        EXPECT_THROW(blocked->start(), platform::IOException);
        EXPECT_TRUE(nothingServes(port, CREDENTIAL));
        EXPECT_EQ(links_.size(), 1u);
    });
}

TEST_F(McpNodeRuntimeTest, TheStaticTokenIsTrimmedAndBlankMeansNone) {
    struct Case {
        std::optional<std::string> mcpToken;
        std::vector<std::pair<std::optional<std::string>, int>> decisions;
    };
    for (const Case& c : {Case{" tok\t", {{"tok", 200}, {std::nullopt, 401}, {"tok2", 401}, {"to", 401}}},
                          Case{"   ", {{std::nullopt, 200}}}, Case{std::nullopt, {{std::nullopt, 200}}}}) {
        Args a;
        a.token = c.mcpToken;
        auto node = runtime(a);
        node->start();
        for (const auto& [token, status] : c.decisions)
            EXPECT_EQ(initializeStatus(node->mcpRuntime().boundPort(), token), status)
                << c.mcpToken.value_or("(none)") << " with " << token.value_or("(none)");
        EXPECT_FALSE(node->hasAdditionalBearerTokenCheck());
    }
}

// startOnboardedCallback on a runtime whose MCP endpoint is 127.0.0.1:`port`/mcp (the provisioned
// configuration's target), with the stand-in link and the test's clock.
TEST_F(McpNodeRuntimeTest, AProvisionedLinkWaitsForTheProxyAndKeepsOneLinkAtATime) {
    const std::int32_t port = test_support::freePorts(1)[0];
    Args a;
    a.port = port;
    auto node = runtime(a);

    EXPECT_EQ(failureOf([&] { node->startOnboardedCallback(std::nullopt); }), "configuration");

    // Never authenticates: the wait ends after 20 s of 100 ms polls; the link keeps trying.
    EXPECT_EQ(failureOf([&] { node->startOnboardedCallback(config(port)); }),
              McpNodeRuntime::CALLBACK_NOT_AUTHENTICATED);
    EXPECT_EQ(sleeps_.load(), 200);
    ASSERT_EQ(links_.size(), 1u);
    EXPECT_FALSE(links_[0]->closed);
    EXPECT_TRUE(node->callbackConfiguration().has_value());

    // A link that is not connected is replaced; the new one authenticates on its third poll.
    sleeps_ = 0;
    nextLinkConnectsAfter_ = 2;
    node->startOnboardedCallback(config(port));
    EXPECT_TRUE(links_[0]->closed);
    ASSERT_EQ(links_.size(), 2u);
    EXPECT_EQ(sleeps_.load(), 2);
    EXPECT_TRUE(node->isCallbackConnected());

    // The same node and service while connected: nothing restarts.
    node->startOnboardedCallback(config(port));
    EXPECT_EQ(links_.size(), 2u);
    EXPECT_FALSE(links_[1]->closed);

    // Another node while connected: refused, the running link goes on.
    EXPECT_EQ(failureOf([&] { node->startOnboardedCallback(config(port, "/mcp", true, OTHER_NODE_ID)); }),
              McpNodeRuntime::DIFFERENT_CALLBACK_ACTIVE);
    EXPECT_EQ(links_.size(), 2u);
    EXPECT_FALSE(links_[1]->closed);
    EXPECT_EQ(node->callbackConfiguration()->nodeId(), "3f2504e0-4f89-11d3-9a0c-0305e82c3301");

    // The provisioned target must still be the node's own endpoint.
    links_[1]->connected = false;
    links_[1]->connectAfterPolls = -1;
    EXPECT_EQ(failureOf([&] { node->startOnboardedCallback(config(port, "/elsewhere")); }),
              McpNodeRuntime::CALLBACK_TARGET_MISMATCH);
    EXPECT_TRUE(links_[1]->closed);
    EXPECT_EQ(links_.size(), 2u);

    node->stopOnboardedCallback();
    EXPECT_FALSE(node->callbackConfiguration().has_value());
    EXPECT_FALSE(node->isCallbackConnected());

    node->close();
    EXPECT_EQ(failureOf([&] { node->startOnboardedCallback(config(port)); }), McpNodeRuntime::RUNTIME_CLOSED);
}

class OnboardingRuntimeTest : public McpNodeRuntimeTest {
protected:
    Args onboardingArgs() {
        Args a;
        a.onboarding = true;
        a.port = port_;
        a.stateDirectory = dir_ / "node-state";
        return a;
    }
};

TEST_F(OnboardingRuntimeTest, TheSetupAddressIsLoggedAndToolsWaitForCompletion) {
    onFreePort([&] {
        auto node = runtime(onboardingArgs());
        nodeonboarding::NodeOnboardingService& service = *node->onboardingService();
        EXPECT_EQ(node->setupBaseUrl(), "http://127.0.0.1:" + std::to_string(port_));
        EXPECT_FALSE(node->sessionCookieSecure());
        EXPECT_TRUE(node->hasAdditionalBearerTokenCheck());
        EXPECT_NE(std::dynamic_pointer_cast<nodeonboarding::OnboardingToolGate>(node->effectiveGate()), nullptr);
        node->start();

        const std::string url = service.setupUrl();
        EXPECT_TRUE(url.starts_with("http://127.0.0.1:" + std::to_string(port_) + "/setup#")) << url;
        EXPECT_EQ(log(), std::vector<std::string>{"Local setup URL: " + url});

        // The local MCP token is the bearer token; nothing else is.
        const std::string token = service.localMcpToken();
        EXPECT_EQ(initializeStatus(port_, token), 200);
        EXPECT_EQ(initializeStatus(port_, std::nullopt), 401);
        EXPECT_EQ(initializeStatus(port_, CREDENTIAL), 401);

        const Json exec = {{"sshHandle", "none"}, {"command", "id"}};
        Json refused = callTool(port_, token, "ssh_exec", exec);
        EXPECT_TRUE(refused["isError"].get<bool>()) << refused.dump();
        EXPECT_NE(refused.dump().find(nodeonboarding::OnboardingToolGate::INCOMPLETE_TEXT), std::string::npos)
            << refused.dump();

        // No capability chosen: complete at once, and gated calls reach their handlers.
        ASSERT_TRUE(service.claim(url.substr(url.find('#') + 1)));
        service.selectCapabilities(false, false);
        Json allowed = callTool(port_, token, "ssh_exec", exec);
        EXPECT_EQ(allowed.dump().find(nodeonboarding::OnboardingToolGate::INCOMPLETE_TEXT), std::string::npos)
            << allowed.dump();
        node->close();

        // A restart logs the same address again, also now that onboarding is complete.
        log_.clear();
        auto again = runtime(onboardingArgs());
        again->start();
        EXPECT_EQ(log(), std::vector<std::string>{"Local setup URL: " + url});
        EXPECT_EQ(initializeStatus(port_, token), 200);
        again->close();
    });
}

TEST_F(OnboardingRuntimeTest, TheSetupOriginDecidesTheCookieAndATokenGivenBecomesTheLocalToken) {
    onFreePort([&] {
        struct Case {
            std::optional<std::string> baseUrl;
            std::string origin;
            bool secure;
        };
        for (const Case& c : {Case{std::nullopt, "http://127.0.0.1:" + std::to_string(port_), false},
                              Case{"   ", "http://127.0.0.1:" + std::to_string(port_), false},
                              Case{" https://node.example ", "https://node.example", true},
                              Case{"HTTPS://Node.Example:443/", "https://node.example", true}}) {
            Args a = onboardingArgs();
            a.baseUrl = c.baseUrl;
            a.token = "  given-token ";
            auto node = runtime(a);
            EXPECT_EQ(node->onboardingService()->origin(), c.origin) << c.baseUrl.value_or("(none)");
            EXPECT_EQ(node->sessionCookieSecure(), c.secure) << c.baseUrl.value_or("(none)");
            EXPECT_EQ(node->onboardingService()->localMcpToken(), "given-token");

            // The claim's cookie, over plain HTTP on loopback whatever the origin's scheme: Secure
            // follows the origin, not the request.
            node->start();
            const std::string url = node->onboardingService()->setupUrl();
            httplib::Client client("127.0.0.1", port_);
            client.set_read_timeout(30, 0);
            const std::string host = c.origin.substr(c.origin.find("://") + 3);
            httplib::Headers headers{{"Host", host}, {"Origin", c.origin}};
            Json body = {{"setupKey", url.substr(url.find('#') + 1)}};
            httplib::Result claim = client.Post("/setup/api/session", headers, body.dump(), "application/json");
            ASSERT_TRUE(claim) << c.origin;
            ASSERT_EQ(claim->status, 200) << c.origin << " " << claim->body;
            const std::string cookie = claim->get_header_value("Set-Cookie");
            EXPECT_TRUE(cookie.starts_with("TOLVANE_NODE_SETUP=")) << cookie;
            for (const char* mark : {"Path=/setup", "HttpOnly", "SameSite=Lax"})
                EXPECT_NE(cookie.find(mark), std::string::npos) << mark << " in " << cookie;
            EXPECT_EQ(cookie.find("Secure") != std::string::npos, c.secure) << cookie;
            // The setup page is served beside the MCP endpoint.
            httplib::Result page = client.Get("/setup", httplib::Headers{{"Host", host}});
            ASSERT_TRUE(page);
            EXPECT_EQ(page->status, 200);
            node->close();
        }
    });
}

TEST_F(OnboardingRuntimeTest, AProvisionedStateStartsItsLinkAndAHalfProvisionedOneFailsTheStart) {
    onFreePort([&] {
        {
            auto node = runtime(onboardingArgs());
            node->onboardingService()->store().update([](onboarding::OnboardingStateStore::State& s) {
                s.proxy = true;
                s.nodeId = NODE_ID;
            });
        }
        auto half = runtime(onboardingArgs());
        const std::string failure = failureOf([&] { half->start(); });
        if (failure.find("Address already in use") != std::string::npos) throw platform::IOException(failure);
        EXPECT_EQ(failure, "Proxy onboarding is not fully provisioned");
        EXPECT_TRUE(log().empty());
        EXPECT_TRUE(nothingServes(port_, half->onboardingService()->localMcpToken()));
        half.reset();

        {
            auto node = runtime(onboardingArgs());
            node->onboardingService()->store().update([](onboarding::OnboardingStateStore::State& s) {
                s.serviceId = "6ba7b811-9dad-11d1-80b4-00c04fd430c8";
                s.callbackHost = "proxy.example";
                s.callbackPort = 2222;
                s.cloudPublicKey = "ssh-ed25519 AAAA cloud";
                s.remoteMcpBearerCredential = CREDENTIAL;
                s.completed = true;
            });
        }
        auto full = runtime(onboardingArgs());
        full->start();
        ASSERT_EQ(links_.size(), 1u);
        EXPECT_EQ(links_[0]->startedWith()->registrationId, "3f2504e0-4f89-11d3-9a0c-0305e82c3301");
        EXPECT_EQ(targets_, std::vector<TrustedMcpTarget>{TrustedMcpTarget("127.0.0.1", port_)});
        ASSERT_EQ(log().size(), 1u);
        EXPECT_TRUE(log()[0].starts_with("Local setup URL: http://127.0.0.1:")) << log()[0];
        // The proxy's credential counts only while the link is connected.
        EXPECT_EQ(initializeStatus(port_, CREDENTIAL), 401);
        links_[0]->connected = true;
        EXPECT_TRUE(full->isCallbackConnected());
        EXPECT_EQ(initializeStatus(port_, CREDENTIAL), 200);
        links_[0]->connected = false;
        EXPECT_EQ(initializeStatus(port_, CREDENTIAL), 401);
        full->close();
        EXPECT_TRUE(links_[0]->closed);
    });
}

// A link that authenticates only after the provisioning stopped waiting, or after a restart, still
// completes onboarding.
TEST_F(OnboardingRuntimeTest, ALinkThatAuthenticatesLateStillCompletesOnboarding) {
    onFreePort([&] {
        const auto provision = [](onboarding::OnboardingStateStore::State& s) {
            s.proxy = true;
            s.nodeId = NODE_ID;
            s.serviceId = "6ba7b811-9dad-11d1-80b4-00c04fd430c8";
            s.callbackHost = "proxy.example";
            s.callbackPort = 2222;
            s.cloudPublicKey = "ssh-ed25519 AAAA cloud";
            s.remoteMcpBearerCredential = CREDENTIAL;
            s.completed = false;
        };
        const auto awaitCompleted = [](nodeonboarding::NodeOnboardingService& service) {
            for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
                 std::chrono::steady_clock::now() < deadline;
                 std::this_thread::sleep_for(std::chrono::milliseconds(20)))
                if (service.store().snapshot().completed) return true;
            return false;
        };

        auto node = runtime(onboardingArgs());
        nodeonboarding::NodeOnboardingService& service = *node->onboardingService();
        service.store().update(provision);
        EXPECT_EQ(failureOf([&] { node->startOnboardedCallback(service.callbackConfiguration()); }),
                  McpNodeRuntime::CALLBACK_NOT_AUTHENTICATED);
        EXPECT_FALSE(service.store().snapshot().completed);
        ASSERT_EQ(links_.size(), 1u);
        links_[0]->connected = true;
        EXPECT_TRUE(awaitCompleted(service));
        node->close();

        auto restarted = runtime(onboardingArgs());
        restarted->onboardingService()->store().update(provision);
        restarted->start();
        ASSERT_EQ(links_.size(), 2u);
        EXPECT_FALSE(restarted->onboardingService()->store().snapshot().completed);
        links_[1]->connected = true;
        EXPECT_TRUE(awaitCompleted(*restarted->onboardingService()));
        restarted->close();
    });
}

}  // namespace
}  // namespace mcpcov::node
