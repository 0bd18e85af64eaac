/*
 * Checks how options and environment variables become runtime settings, and what happens when a
 * start is refused. The fixture builds the application from injected parts: a store in a temporary
 * directory, a lookup over a map in place of the process environment, and a factory that makes
 * counting runtimes. Tests of settings call parse() and then settings(); tests of a failing start
 * call parse() and then call(). The list of close counts, shared between fixture and runtimes,
 * then tells whether a runtime was made and whether it was closed. The free functions httpUrl and
 * isTrue are tested without the fixture.
 */
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "mcp/app/TolvaneMcpApplication.h"
#include "mcp/fernwick/AbstractDeviceStore.h"
#include "mcp/fernwick/FernwickService.h"
#include "mcp/runtime/McpRuntime.h"
#include "platform/Errors.h"
#include "support/TempDir.h"

namespace mcp::app {
namespace {

using Environment = std::map<std::string, std::string>;

// A runtime that counts its explicit closes (its destructor's close is the base's, uncounted), to
// show that a failed start closes it before the failure goes on.
class CountingRuntime : public runtime::McpRuntime {
public:
    // Takes the counter first and forwards the rest untouched, so the base constructor's
    // parameters are not repeated here.
    template <typename... A>
    CountingRuntime(std::shared_ptr<int> closes, A&&... args)
        : McpRuntime(std::forward<A>(args)...), closes_(std::move(closes)) {}
    void close() noexcept override {
        ++*closes_;
        McpRuntime::close();
    }

private:
    // Shared with the fixture, so a test can still read the count after the runtime is destroyed.
    std::shared_ptr<int> closes_;
};

class TolvaneMcpApplicationTest : public ::testing::Test {
protected:
    // An application over a Fernwick store in the test's directory and the given environment;
    // the runtimes it makes are CountingRuntimes, whose close counts are kept in `closes_`.
    std::unique_ptr<TolvaneMcpApplication> application(Environment environment = {}) {
        // Captures the map by value: the application keeps using the lookup after this function's
        // parameter is gone.
        auto lookup = [environment](std::string_view name) -> std::optional<std::string> {
            auto it = environment.find(std::string(name));
            // An absent name gives nullopt, which stays distinct from a variable set to an empty
            // string.
            return it == environment.end() ? std::nullopt : std::optional<std::string>(it->second);
        };
        // Captures `this`, so an application must not outlive the fixture that made it.
        auto factory = [this](const RuntimeSettings& s, std::shared_ptr<support::ToolGate> gate) {
            // The counter is added before the runtime is built, so an entry means the factory was
            // called, even if the constructor then throws. An empty `closes_` therefore proves
            // that no runtime was attempted.
            closes_.push_back(std::make_shared<int>(0));
            // The runtime gets the fixture's directory; s.oauthStateDir is not passed on, so a
            // test that names another directory does not send the runtime there.
            return std::make_unique<CountingRuntime>(closes_.back(), fernwick_, std::move(gate), s.mode, s.host, s.port,
                                                     s.endpoint, s.mcpToken, s.requestTracing, s.oauthIssuer,
                                                     state_.path(), false);
        };
        return std::make_unique<TolvaneMcpApplication>(fernwick_, lookup, factory);
    }

    // The settings after parsing `args` (which must parse) with `environment`.
    RuntimeSettings settingsOf(std::vector<const char*> args, Environment environment = {}) {
        // Callers list only the options; the program name goes in front because parse() takes argv
        // as main() gets it. {"--port", "0"} is thus parsed with a count of 3.
        args.insert(args.begin(), "tolvane-mcp");
        auto app = application(std::move(environment));
        std::optional<int> exit = app->parse(static_cast<int>(args.size()), args.data());
        // EXPECT, not ASSERT: a fatal assertion returns without a value, which a function
        // returning settings cannot do. After a failure here the settings are still read.
        EXPECT_FALSE(exit.has_value()) << "the arguments did not parse";
        return app->settings();
    }

    // Declared before the service, so it is destroyed after it: members go in reverse order, and
    // the store's path lies in this directory.
    test_support::TempDir state_{"mcp-app-test"};
    std::shared_ptr<fernwick::FernwickService> fernwick_ =
        std::make_shared<fernwick::FernwickService>(std::make_shared<fernwick::FernwickDeviceStore>(
            state_ / "fernwick", std::string(fernwick::FernwickDeviceStore::KEYSTORE_FILE)));
    // One counter per factory call, in call order.
    std::vector<std::shared_ptr<int>> closes_;
};

TEST_F(TolvaneMcpApplicationTest, WithoutOptionsOrEnvironmentItServesStdioAndPromptsForDeletes) {
    RuntimeSettings s = settingsOf({});
    EXPECT_EQ(s.mode, runtime::Mode::STDIO);
    EXPECT_EQ(s.host, "0.0.0.0");
    EXPECT_EQ(s.port, 7693);
    EXPECT_EQ(s.endpoint, "/mcp");
    EXPECT_EQ(s.mcpToken, std::nullopt);
    EXPECT_FALSE(s.requestTracing);
    EXPECT_EQ(s.oauthIssuer, std::nullopt);
    EXPECT_EQ(s.oauthStateDir, std::nullopt);
    EXPECT_TRUE(s.updateChecks);
    EXPECT_EQ(s.deletePolicy, support::DeletePolicy::PROMPT);
}

TEST_F(TolvaneMcpApplicationTest, OptionsReachTheRuntimeSettings) {
    RuntimeSettings s = settingsOf({"--mode", "http", "--host", "127.0.0.1", "--port", "8123", "--endpoint", "api",
                                    "--oauth-state-dir", "/tmp/oauth-state"},
                                   {{"MCP_TOKEN", " secret "}});
    EXPECT_EQ(s.mode, runtime::Mode::HTTP);
    EXPECT_EQ(s.host, "127.0.0.1");
    EXPECT_EQ(s.port, 8123);
    // Normalised by the runtime where it is used, not here.
    EXPECT_EQ(s.endpoint, "api");
    // The runtime trims the token; the command hands it on as the environment has it.
    EXPECT_EQ(s.mcpToken, " secret ");
    EXPECT_EQ(s.oauthStateDir, std::filesystem::path("/tmp/oauth-state"));
}

// Each case states all three results, so a switch that also moved an unrelated setting would fail.
struct SwitchCase {
    // Becomes the test's name suffix, so it must be unique in the suite and made of letters and
    // digits.
    const char* name;
    std::vector<const char*> args;
    Environment environment;
    bool updateChecks;
    bool requestTracing;
    support::DeletePolicy policy;
};

class SwitchTest : public TolvaneMcpApplicationTest, public ::testing::WithParamInterface<SwitchCase> {};

TEST_P(SwitchTest, CommandLineWinsOverTheEnvironment) {
    const SwitchCase& c = GetParam();
    RuntimeSettings s = settingsOf(c.args, c.environment);
    EXPECT_EQ(s.updateChecks, c.updateChecks);
    EXPECT_EQ(s.requestTracing, c.requestTracing);
    EXPECT_EQ(s.deletePolicy, c.policy);
}

using support::DeletePolicy;
// A word that is not recognised leaves the default in place: "off" turns update checks off, but
// the misspelt "of" leaves them true, and "enabled" leaves request tracing false.
INSTANTIATE_TEST_SUITE_P(
    Options, SwitchTest,
    ::testing::Values(
        SwitchCase{"AllowInUpperCase", {"--destructive-policy", "ALLOW"}, {}, true, false, DeletePolicy::ALLOW},
        SwitchCase{"PromptInMixedCase", {"--destructive-policy", "Prompt"}, {}, true, false, DeletePolicy::PROMPT},
        SwitchCase{"NoUpdateCheckOverEnvironmentTrue",
                   {"--no-update-check"},
                   {{"MCP_UPDATE_CHECK", "true"}},
                   false,
                   false,
                   DeletePolicy::PROMPT},
        SwitchCase{"UpdateCheckOverEnvironmentOff",
                   {"--update-check"},
                   {{"MCP_UPDATE_CHECK", "off"}},
                   true,
                   false,
                   DeletePolicy::PROMPT},
        SwitchCase{
            "LastUpdateSwitchWins", {"--update-check", "--no-update-check"}, {}, false, false, DeletePolicy::PROMPT},
        SwitchCase{"EnvironmentOff", {}, {{"MCP_UPDATE_CHECK", "off"}}, false, false, DeletePolicy::PROMPT},
        SwitchCase{"EnvironmentMisspelt", {}, {{"MCP_UPDATE_CHECK", "of"}}, true, false, DeletePolicy::PROMPT},
        SwitchCase{"DebugYesWithSpaces", {}, {{"MCP_DEBUG_REQUESTS", " Yes "}}, true, true, DeletePolicy::PROMPT},
        SwitchCase{"DebugEnabledIsNotTrue", {}, {{"MCP_DEBUG_REQUESTS", "enabled"}}, true, false, DeletePolicy::PROMPT},
        SwitchCase{
            "DebugSwitch", {"--debug-requests"}, {{"MCP_DEBUG_REQUESTS", "no"}}, true, true, DeletePolicy::PROMPT}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TolvaneMcpApplicationTest, PortsAtTheEdgesOfTheRangeParse) {
    // Both ends are inclusive; their neighbours -1 and 65536 are in the list of usage errors
    // below.
    EXPECT_EQ(settingsOf({"--port", "0"}).port, 0);
    EXPECT_EQ(settingsOf({"--port", "1"}).port, 1);
    EXPECT_EQ(settingsOf({"--port", "65535"}).port, 65535);
}

TEST_F(TolvaneMcpApplicationTest, TheLogLevelOptionWinsOverItsVariableAndAnyCaseIsRead) {
    EXPECT_EQ(settingsOf({}).logLevel, std::nullopt);
    EXPECT_EQ(settingsOf({"--log-level", "debug"}).logLevel, "DEBUG");
    // The variable is trimmed and put in upper case: " Trace " becomes "TRACE".
    EXPECT_EQ(settingsOf({}, {{"MCP_LOG_LEVEL", " Trace "}}).logLevel, "TRACE");
    EXPECT_EQ(settingsOf({"--log-level", "ERROR"}, {{"MCP_LOG_LEVEL", "trace"}}).logLevel, "ERROR");
    // A variable that names no level is refused when the server would start, not ignored.
    std::vector<const char*> args{"tolvane-mcp"};
    auto app = application({{"MCP_LOG_LEVEL", "loud"}});
    // parse() accepts this, since the bad value is in the environment; the same kind of mistake in
    // `--log-level` is a usage error there.
    ASSERT_FALSE(app->parse(static_cast<int>(args.size()), args.data()).has_value());
    EXPECT_THROW(app->settings(), platform::IllegalArgumentException);
    EXPECT_THROW(app->call(), platform::IllegalArgumentException);
    // The level is checked before the factory is called, so there is no runtime to close.
    EXPECT_TRUE(closes_.empty());
}

TEST(HttpUrlTest, BracketsIpv6LiteralsOnly) {
    EXPECT_EQ(httpUrl("::1", 7693, "/mcp"), "http://[::1]:7693/mcp");
    // A host that already has brackets must not get a second pair.
    EXPECT_EQ(httpUrl("[::1]", 1, "/mcp"), "http://[::1]:1/mcp");
    EXPECT_EQ(httpUrl("127.0.0.1", 8123, "/mcp"), "http://127.0.0.1:8123/mcp");
    EXPECT_EQ(httpUrl("localhost", 65535, "/"), "http://localhost:65535/");
}

TEST_F(TolvaneMcpApplicationTest, TheIssuerOptionWinsOverItsVariable) {
    const Environment environment{{"MCP_OAUTH_ISSUER", "https://env.example"}};
    EXPECT_EQ(settingsOf({"--oauth-issuer", "https://cli.example"}, environment).oauthIssuer, "https://cli.example");
    EXPECT_EQ(settingsOf({}, environment).oauthIssuer, "https://env.example");
}

TEST(IsTrueTest, AcceptsTheFourWordsTrimmedInAnyCase) {
    for (const char* yes : {"1", "true", "YES", " on ", "\tTrue\n"})
        EXPECT_TRUE(isTrue(std::string(yes))) << yes;
    // The whole word has to match: neither the short "y" nor "truee", which merely begins with
    // "true", counts.
    for (const char* no : {"", "0", "enabled", "y", "truee", "no"})
        EXPECT_FALSE(isTrue(std::string(no))) << no;
    EXPECT_FALSE(isTrue(std::nullopt));
}

TEST_F(TolvaneMcpApplicationTest, UsageErrorsExitWithTwoAndStartNothing) {
    // These lists carry the program name themselves, because settingsOf() expects the parse to
    // succeed. The mode is case-sensitive, unlike the policy and the log level, so "HTTP" is
    // refused. "80 " shows that the whole text must be a number, and 65536 must not be cut to 16
    // bits, where it would become the valid port 0.
    for (std::vector<const char*> args :
         std::vector<std::vector<const char*>>{{"tolvane-mcp", "--mode", "HTTP"},
                                               {"tolvane-mcp", "--mode", "tcp"},
                                               {"tolvane-mcp", "--bogus"},
                                               {"tolvane-mcp", "--port", "abc"},
                                               {"tolvane-mcp", "--port"},
                                               {"tolvane-mcp", "--port", "65536"},
                                               {"tolvane-mcp", "--port", "-1"},
                                               {"tolvane-mcp", "--port", "80 "},
                                               {"tolvane-mcp", "--destructive-policy", "deny"},
                                               {"tolvane-mcp", "--log-level", "verbose"},
                                               {"tolvane-mcp", "--update-check=maybe"}}) {
        auto app = application();
        std::optional<int> exit = app->parse(static_cast<int>(args.size()), args.data());
        // Fatal, because the next line dereferences the optional.
        ASSERT_TRUE(exit.has_value()) << args[1];
        EXPECT_EQ(*exit, TolvaneMcpApplication::EXIT_USAGE) << args[1];
    }
    EXPECT_TRUE(closes_.empty());
}

TEST_F(TolvaneMcpApplicationTest, AnIssuerWithAQueryFailsTheStartAndClosesTheRuntime) {
    // The issuer passes parsing and fails only in call(), after the runtime exists. Port 0 keeps
    // the test from depending on a particular port being free.
    std::vector<const char*> args{"tolvane-mcp", "--mode",         "http",
                                  "--host",      "127.0.0.1",      "--port",
                                  "0",           "--oauth-issuer", "https://issuer.example/?tenant=1"};
    auto app = application({{"MCP_TOKEN", "tok"}});
    ASSERT_FALSE(app->parse(static_cast<int>(args.size()), args.data()).has_value());
    EXPECT_ANY_THROW(app->call());
    // Fatal, because the next line indexes the list.
    ASSERT_EQ(closes_.size(), 1u);
    // Exactly one explicit close: 0 would mean it was left to the destructor, 2 that it was closed
    // twice.
    EXPECT_EQ(*closes_[0], 1);
}

TEST_F(TolvaneMcpApplicationTest, ANonLoopbackHostWithoutATokenTellsWhatToChange) {
    // A token of blanks only must be refused just like a missing one.
    for (Environment environment : {Environment{}, Environment{{"MCP_TOKEN", "  "}}}) {
        std::vector<const char*> args{"tolvane-mcp", "--mode", "http"};
        auto app = application(environment);
        ASSERT_FALSE(app->parse(static_cast<int>(args.size()), args.data()).has_value());
        try {
            app->call();
            // Without this, a call() that returned normally would let the test pass. An exception
            // of another type is not caught below and fails the test as well.
            ADD_FAILURE() << "served 0.0.0.0 without a token";
        } catch (const platform::IllegalStateException& e) {
            EXPECT_EQ(std::string(e.what()),
                      "refusing to serve HTTP on 0.0.0.0 without a token: set MCP_TOKEN or pass --host 127.0.0.1");
        }
    }
    // Unlike the issuer failure, this refusal comes before the factory is called, in both rounds.
    EXPECT_TRUE(closes_.empty());
}

TEST_F(TolvaneMcpApplicationTest, HelpShowsEveryOptionsText) {
    // Copied into a local, since the temporary application is destroyed at the end of this
    // statement.
    const std::string help = application()->help();
    // Looks for fragments only, so the order and spacing of the help may change without breaking
    // the test.
    for (const char* text :
         {"Tolvane Brenlow MCP server", "Usage: tolvane-mcp", "-h,--help", "Show this help message and exit.",
          "-V,--version", "Print version information and exit.", "Transport mode: stdio, http",
          "HTTP bind host (HTTP mode)", "HTTP bind port (HTTP mode)", "MCP HTTP endpoint path",
          "Public OAuth issuer URL (default: request origin; env: MCP_OAUTH_ISSUER)",
          "OAuth client registration state directory (default: ~/.fernwick-mcp; env: MCP_OAUTH_STATE_DIR)",
          "Delete-operation tool gate policy: prompt|allow", "Log MCP tool requests to stderr", "--no-update-check",
          "Enable daily version checks (default: true; env: MCP_UPDATE_CHECK)", "--log-level LEVEL"})
        EXPECT_NE(help.find(text), std::string::npos) << text << "\n" << help;
}

}  // namespace
}  // namespace mcp::app
