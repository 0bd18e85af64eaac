// The real tolvane-ssh-mcp-cov program as a child process: a table of command lines and
// environments with the exit code and what the program says, and the node runs that serve until a
// signal or the end of input. Each run has a home directory of its own and none of the edition's
// variables of the test's environment.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "mcpcov/app/TolvaneMcpCovApplication.h"
#include "mcpcov/node/McpNodeRuntime.h"
#include "platform/Thread.h"
#include "support/SshdPeer.h"
#include "support/TempDir.h"

namespace mcpcov::app {
namespace {

using test_support::readTextFile;
using test_support::runShell;
using test_support::shellQuote;

// One run of the program through the shell, in the background, with standard input from
// /dev/null. `environment` is added as `env` takes it; "$HOME" in an argument is the run's home.
class Command {
public:
    Command(const std::vector<std::string>& args, const std::string& environment = "") {
        std::string command =
            "env -u MCP_TOKEN -u MCP_DEBUG_REQUESTS -u PELLIX_ISSUER -u MCP_OAUTH_STATE_DIR "
            "MCP_UPDATE_CHECK=off HOME=" +
            shellQuote(home().string()) + " " + environment + " " + shellQuote(TOLVANE_MCP_COV_PROGRAM);
        for (std::string arg : args) {
            if (std::size_t at = arg.find("$HOME"); at != std::string::npos) arg.replace(at, 5, home().string());
            command += ' ';  // appended: " " + a temporary trips g++ 12's -Wrestrict at -O2
            command += shellQuote(arg);
        }
        command += " </dev/null >" + path("out") + " 2>" + path("err");
        // The subshell waits for the program, so its status lands in "rc" however it ended.
        const std::string script =
            "(" + command + " & echo $! >" + path("pid") + "; wait $!; echo $? >" + path("rc") + ") &";
        if (runShell(script) != 0) throw std::runtime_error("cannot start " + script);
        for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
             pid() <= 0 && std::chrono::steady_clock::now() < deadline;)
            platform::Thread::sleepFor(10);
    }
    ~Command() {
        if (!exitCode() && pid() > 0) runShell("kill -KILL " + std::to_string(pid()) + " 2>/dev/null");
    }

    std::filesystem::path home() const { return dir_ / "home"; }
    long pid() const {
        try {
            return std::stol(readTextFile(dir_ / "pid"));
        } catch (const std::exception&) {
            return 0;
        }
    }
    std::optional<int> exitCode() const {
        std::string rc = readTextFile(dir_ / "rc");
        if (rc.empty() || rc.back() != '\n') return std::nullopt;
        return std::stoi(rc);
    }
    std::optional<int> awaitExit(int millis = 30000) const {
        for (auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(millis);
             std::chrono::steady_clock::now() < deadline; platform::Thread::sleepFor(20))
            if (std::optional<int> code = exitCode()) return code;
        return exitCode();
    }
    bool awaitErr(const std::regex& pattern, int millis = 30000) const {
        for (auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(millis);
             std::chrono::steady_clock::now() < deadline; platform::Thread::sleepFor(20)) {
            if (std::regex_search(err(), pattern)) return true;
            if (exitCode()) return std::regex_search(err(), pattern);
        }
        return false;
    }
    std::string out() const { return readTextFile(dir_ / "out"); }
    std::string err() const { return readTextFile(dir_ / "err"); }
    void signal(const std::string& name) const { runShell("kill -s " + name + " " + std::to_string(pid())); }

private:
    std::string path(const char* name) const { return shellQuote((dir_ / name).string()); }

    test_support::TempDir dir_{"mcpcov-command"};
    bool madeHome_ = std::filesystem::create_directories(dir_ / "home");
};

struct ExitCase {
    const char* name;
    std::vector<std::string> args;
    const char* environment;
    int exit;
    // What standard error holds, as a pattern.
    const char* err;
};

class CommandExitTest : public ::testing::TestWithParam<ExitCase> {};

TEST_P(CommandExitTest, ExitsWithItsCodeAndSaysWhy) {
    const ExitCase& c = GetParam();
    Command command(c.args, c.environment);
    EXPECT_EQ(command.awaitExit(), c.exit) << command.err();
    EXPECT_TRUE(std::regex_search(command.err(), std::regex(c.err))) << command.err();
    if (c.exit != 0) {
        EXPECT_EQ(command.out(), "");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, CommandExitTest,
    ::testing::Values(
        ExitCase{"ModeInCapitals",
                 {"--mode", "HTTP"},
                 "",
                 2,
                 "^--mode: Invalid value: HTTP \\(expected stdio or http\\)\n[^]*Usage: tolvane-ssh-mcp-cov"},
        ExitCase{"UnknownOption", {"--bogus"}, "", 2, "--bogus[^]*Usage: tolvane-ssh-mcp-cov"},
        ExitCase{"PortNotANumber", {"--port", "seven"}, "", 2, "^--port: "},
        ExitCase{"MissingValue", {"--onboarding-state-dir"}, "", 2, "onboarding-state-dir"},
        ExitCase{
            "OnboardingInStdio", {"--onboarding"}, "", 1, "^tolvane-ssh-mcp-cov: --onboarding requires --mode http\n$"},
        ExitCase{"OpenGateway",
                 {"--mode", "http", "--no-covrel"},
                 "",
                 1,
                 "^tolvane-ssh-mcp-cov: refusing to serve HTTP on 0\\.0\\.0\\.0 without a token: set MCP_TOKEN, pass "
                 "--host 127\\.0\\.0\\.1, or use --onboarding for first-run setup\n$"},
        ExitCase{"OpenGatewayWithBlankToken",
                 {"--mode", "http", "--covrel"},
                 "MCP_TOKEN='  '",
                 1,
                 "refusing to serve HTTP on 0\\.0\\.0\\.0 without a token"},
        ExitCase{"MissingCallbackConfiguration",
                 {"--mode", "http", "--pellix-callback-config", "$HOME/none.properties"},
                 "",
                 1,
                 "^tolvane-ssh-mcp-cov: "},
        ExitCase{"OnboardingOnPortZero",
                 {"--mode", "http", "--onboarding", "--port", "0", "--onboarding-state-dir", "$HOME/state"},
                 "",
                 1,
                 "^tolvane-ssh-mcp-cov: First-run onboarding requires an explicit valid HTTP port\n$"},
        ExitCase{"NoOnboardingInStdioEndsWithItsInput", {"--no-onboarding"}, "", 0, "^$"},
        ExitCase{"StdioEndsWithItsInput", {}, "", 0, "^$"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TolvaneMcpCovCommandTest, HelpAndVersionPrintAndExitZero) {
    Command help({"--help"});
    EXPECT_EQ(help.awaitExit(), 0);
    EXPECT_EQ(help.err(), "");
    for (const char* part :
         {"Usage: tolvane-ssh-mcp-cov [OPTIONS]", "Tolvane Brenlow MCP server with Covrel",
          "Transport mode: stdio, http", "--port PORT=7693", "--host HOST=0.0.0.0",
          "Enable Covrel assessment (default: true)", "--no-covrel", "--no-onboarding",
          "Enable or disable protected first-run HTTP onboarding", "--onboarding-container-local",
          "Show this help message and exit.", "Print version information and exit.", "PELLIX_ISSUER"})
        EXPECT_NE(help.out().find(part), std::string::npos) << part << "\n" << help.out();
    // The defaults the options fall back to, and every variable the command reads.
    for (const std::string& part : {std::string("--onboarding-base-url URL=http://127.0.0.1:<port>"),
                                    std::string("--onboarding-state-dir DIR=~/.tolvane-ssh-mcp-cov"),
                                    "--pellix-issuer URL=" + std::string(node::McpNodeRuntime::defaultPellixIssuer())})
        EXPECT_NE(help.out().find(part), std::string::npos) << part << "\n" << help.out();
    for (const char* variable :
         {"MCP_TOKEN", "MCP_DEBUG_REQUESTS", "MCP_UPDATE_CHECK", "PELLIX_ISSUER", "MCP_FERNWICK_CA_FILE",
          "MCP_ALLOW_INSECURE_TLS", "MCP_FERNWICK_KEYSTORE_PASSWORD", "TOLVANE_KNOWN_HOSTS", "MCP_OAUTH_STATE_DIR",
          "MCP_OAUTH_TOKEN_TTL_SECONDS", "MCP_TRUST_PROXY_HEADERS", "MCP_SESSION_IDLE_SECONDS", "MCP_MAX_SESSIONS"})
        EXPECT_TRUE(std::regex_search(help.out(), std::regex(std::string("\n  ") + variable + "( |\n)")))
            << variable << "\n"
            << help.out();
    // The negations read as options of their own, not as the parser's negation syntax.
    EXPECT_EQ(help.out().find("{false}"), std::string::npos) << help.out();

    for (const char* flag : {"--version", "-V"}) {
        Command version({flag});
        EXPECT_EQ(version.awaitExit(), 0);
        EXPECT_EQ(version.out(), TolvaneMcpCovApplication::Version::getVersion() + "\n");
    }
}

// Started by a person at a terminal, stdio mode says what it is doing and how to stop it, on
// standard error, as the base program does; an MCP host's pipe gets no such line.
TEST(TolvaneMcpCovCommandTest, StdioModeAtATerminalSaysHowToStop) {
    test_support::TempDir dir("mcpcov-terminal");
    // script gives the program a terminal; its own input at its end types Ctrl-D there.
    const std::string command = "env -u MCP_TOKEN -u MCP_DEBUG_REQUESTS -u PELLIX_ISSUER MCP_UPDATE_CHECK=off HOME=" +
                                shellQuote(dir.path().string()) + " " + shellQuote(TOLVANE_MCP_COV_PROGRAM);
    const std::filesystem::path out = dir / "out";
    ASSERT_EQ(runShell("script -qec " + shellQuote(command) + " /dev/null </dev/null >" + shellQuote(out.string())), 0);
    EXPECT_EQ(readTextFile(out), std::string(TolvaneMcpCovApplication::TERMINAL_NOTICE) + "\r\n");
}

// A node with a token serves on every address until SIGTERM, without onboarding: no setup address.
TEST(TolvaneMcpCovCommandTest, ATokenTurnsOnboardingOffAndTheNodeServesUntilASignal) {
    Command node({"--mode", "http", "--port", "0"}, "MCP_TOKEN=secret-token");
    ASSERT_TRUE(node.awaitErr(std::regex("Serving MCP over HTTP at http://0\\.0\\.0\\.0:[0-9]+/mcp"))) << node.err();
    node.signal("TERM");
    EXPECT_EQ(node.awaitExit(), 0) << node.err();
    EXPECT_EQ(node.err().find("Local setup URL"), std::string::npos) << node.err();
    EXPECT_EQ(node.err().find("secret-token"), std::string::npos) << node.err();
    EXPECT_FALSE(std::filesystem::exists(node.home() / ".tolvane-ssh-mcp-cov"));
}

// HTTP mode alone is a first run: the state appears in the home directory, owner-only, and the
// setup address is logged at every start, the same key each time, on a line a script can cut the
// key from (no carriage return after it).
TEST(TolvaneMcpCovCommandTest, HttpModeAloneStartsOnboardingAndLogsTheSetupAddress) {
    test_support::TempDir state("mcpcov-command-state");
    // The port is free only when chosen: a start that finds it taken begins again on another.
    test_support::onFreePort([&](int port) {
        std::filesystem::remove_all(state / "node");
        const std::regex setupUrl("INFO - Local setup URL: (http://127\\.0\\.0\\.1:" + std::to_string(port) +
                                  "/setup#[A-Za-z0-9_-]{20,})\n");
        std::string first;
        for (int run = 0; run < 2; ++run) {
            Command node({"--mode", "http", "--port", std::to_string(port), "--onboarding-state-dir",
                          (state / "node").string()});
            const bool served = node.awaitErr(std::regex("Serving MCP over HTTP at "));
            if (!served && node.err().find("Address already in use") != std::string::npos)
                throw platform::IOException(node.err());
            ASSERT_TRUE(served) << node.err();
            std::smatch match;
            const std::string err = node.err();
            ASSERT_TRUE(std::regex_search(err, match, setupUrl)) << err;
            if (run == 0) first = match[1];
            EXPECT_EQ(match[1], first);
            node.signal("TERM");
            EXPECT_EQ(node.awaitExit(), 0) << node.err();
        }
    });
    EXPECT_TRUE(std::filesystem::exists(state / "node" / "onboarding-state.enc"));
    EXPECT_EQ(std::filesystem::status(state / "node").permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
}

// A callback configuration turns onboarding off; asking for onboarding as well, or serving it on
// every address, is refused at start.
TEST(TolvaneMcpCovCommandTest, ACallbackConfigurationIsCheckedAtStart) {
    test_support::TempDir dir("mcpcov-command-config");
    const std::filesystem::path file = dir / "callback.properties";
    std::ofstream(file, std::ios::binary)
        << "enabled=true\nnodeId=3F2504E0-4F89-11D3-9A0C-0305E82C3301\nserviceId=1-2-3-4-5\n"
           "callbackHost=127.0.0.1\ncallbackPort=9\ncloudPublicKey=ssh-ed25519 AAAA cloud\n"
           "remoteMcpBearerCredential=remote-secret\nmcpEndpointHost=127.0.0.1\nmcpEndpointPort=7693\n"
           "mcpEndpointPath=/mcp\nstateDirectory="
        << (dir / "link").string() << "\n";
    std::filesystem::permissions(file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    for (const Case& c :
         {Case{{"--onboarding"},
               "tolvane-ssh-mcp-cov: Explicit Pellix callback configuration cannot enable onboarding\n"},
          Case{{}, "tolvane-ssh-mcp-cov: Pellix callback forwarding requires --host 127.0.0.1\n"},
          Case{{"--host", "127.0.0.1", "--port", "7694"},
               "tolvane-ssh-mcp-cov: Pellix callback target does not match the provisioned MCP endpoint\n"},
          // The proxy is told the node's port: a port the system picks cannot be it.
          Case{{"--host", "127.0.0.1", "--port", "0"},
               "tolvane-ssh-mcp-cov: Pellix callback forwarding requires an explicit valid HTTP port\n"}}) {
        std::vector<std::string> args{"--mode", "http", "--pellix-callback-config", file.string()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Command command(args);
        EXPECT_EQ(command.awaitExit(), 1) << command.err();
        EXPECT_EQ(command.err(), c.err);
        EXPECT_EQ(command.err().find("remote-secret"), std::string::npos);
    }
}

}  // namespace
}  // namespace mcpcov::app
