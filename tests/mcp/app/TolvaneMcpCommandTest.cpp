// The real tolvane-mcp program as a child process: its help and version, usage errors, a port in
// use, the ends by signal and by the end of standard input. Each run has a home directory of its
// own, so nothing touches the user's state, and no MCP_ variable of the test's environment.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "mcp/app/TolvaneMcpApplication.h"
#include "platform/Thread.h"
#include "support/SshdPeer.h"
#include "support/TempDir.h"

namespace mcp::app {
namespace {

using test_support::readTextFile;
using test_support::runShell;
using test_support::shellQuote;

constexpr const char* INITIALIZE =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26",)"
    R"("capabilities":{},"clientInfo":{"name":"command-test","version":"1.0"}}})";

// One run of the program through the shell, in the background. Standard input is a fifo the test
// holds open (closing it is the end of input) or, without `holdStdin`, /dev/null.
class Command {
public:
    Command(const std::vector<std::string>& args, bool holdStdin, const std::string& environment = "") {
        std::string command =
            "env -u MCP_TOKEN -u MCP_OAUTH_ISSUER -u MCP_DEBUG_REQUESTS -u MCP_UPDATE_CHECK "
            "-u MCP_OAUTH_STATE_DIR HOME=" +
            shellQuote(dir_.path().string()) + " " + environment + " " + shellQuote(TOLVANE_MCP_PROGRAM);
        // Appended, not " " + a temporary: that trips g++ 12's -Wrestrict false positive at -O2.
        for (const std::string& arg : args) {
            command += ' ';
            command += shellQuote(arg);
        }
        const std::filesystem::path in = dir_ / "in";
        if (holdStdin && runShell("mkfifo " + shellQuote(in.string())) != 0) throw std::runtime_error("mkfifo failed");
        command += " <" + shellQuote(holdStdin ? in.string() : "/dev/null") + " >" + path("out") + " 2>" + path("err");
        // The subshell waits for the program, so its status lands in "rc" however it ended.
        const std::string script =
            "(" + command + " & echo $! >" + path("pid") + "; wait $!; echo $? >" + path("rc") + ") &";
        if (runShell(script) != 0) throw std::runtime_error("cannot start " + script);
        // Opening blocks until the program's shell has opened the other end.
        if (holdStdin) stdin_ = std::make_unique<std::ofstream>(in);
        for (int i = 0; i < 500 && pid() <= 0; ++i)
            platform::Thread::sleepFor(10);
    }
    ~Command() {
        stdin_.reset();
        if (!exitCode() && pid() > 0) runShell("kill -KILL " + std::to_string(pid()) + " 2>/dev/null");
    }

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
    // The exit code, or none when the program still runs after `millis`.
    std::optional<int> awaitExit(int millis = 20000) const {
        for (auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(millis);
             std::chrono::steady_clock::now() < deadline; platform::Thread::sleepFor(20))
            if (std::optional<int> code = exitCode()) return code;
        return exitCode();
    }
    // Waits until the file ("out" or "err") holds text that matches; false on time-out.
    bool awaitOutput(const std::string& file, const std::regex& pattern, int millis = 20000) const {
        for (auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(millis);
             std::chrono::steady_clock::now() < deadline; platform::Thread::sleepFor(20))
            if (std::regex_search(readTextFile(dir_ / file), pattern)) return true;
        return false;
    }
    std::string out() const { return readTextFile(dir_ / "out"); }
    std::string err() const { return readTextFile(dir_ / "err"); }
    void signal(const std::string& name) const { runShell("kill -s " + name + " " + std::to_string(pid())); }
    void writeLine(const std::string& line) { *stdin_ << line << "\n" << std::flush; }
    void closeStdin() { stdin_.reset(); }
    // The port of "Serving MCP over HTTP at http://host:port/...", once it is served.
    int servedPort() const {
        const std::regex served("Serving MCP over HTTP at http://(?:\\[[^\\]]+\\]|[^:/]+):([0-9]+)/");
        if (!awaitOutput("err", served)) return 0;
        std::smatch match;
        const std::string text = err();
        std::regex_search(text, match, served);
        return std::stoi(match[1]);
    }

private:
    std::string path(const char* name) const { return shellQuote((dir_ / name).string()); }

    test_support::TempDir dir_{"tolvane-mcp-command"};
    std::unique_ptr<std::ofstream> stdin_;
};

TEST(TolvaneMcpCommandTest, HelpAndVersionPrintAndExitZero) {
    Command help({"--help"}, false);
    EXPECT_EQ(help.awaitExit(), 0);
    EXPECT_EQ(help.err(), "");
    const std::string text = help.out();
    for (const char* part : {"Usage: tolvane-mcp [OPTIONS]", "Show this help message and exit.",
                             "Transport mode: stdio, http", "--port PORT=7693", "--host HOST=0.0.0.0",
                             "--log-level LEVEL", "Enable daily version checks (default: true; env: MCP_UPDATE_CHECK)",
                             "  --no-update-check           Disable the daily version checks\n"})
        EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
    // The two update-check flags read as two options, not as CLI11's negation syntax.
    EXPECT_EQ(text.find("{false}"), std::string::npos) << text;
    // The variables follow the options, MCP_TOKEN first.
    const std::size_t environment = text.find("\nEnvironment");
    ASSERT_NE(environment, std::string::npos) << text;
    const std::size_t token = text.find("\n  MCP_TOKEN ", environment);
    ASSERT_NE(token, std::string::npos) << text;
    for (const char* variable : {"MCP_OAUTH_ISSUER", "MCP_OAUTH_STATE_DIR", "MCP_LOG_LEVEL", "MCP_DEBUG_REQUESTS",
                                 "MCP_UPDATE_CHECK", "TOLVANE_KNOWN_HOSTS"}) {
        const std::size_t at = text.find(std::string("\n  ") + variable, environment);
        EXPECT_NE(at, std::string::npos) << variable;
        EXPECT_GT(at, token) << variable;
    }

    for (const char* flag : {"--version", "-V"}) {
        Command version({flag}, false);
        EXPECT_EQ(version.awaitExit(), 0);
        EXPECT_EQ(version.out(), TolvaneMcpApplication::Version::getVersion() + "\n");
    }
}

struct RefusalCase {
    const char* name;
    std::vector<std::string> args;
    // What standard error holds, as a pattern.
    const char* err;
    // Variables set for the run, as `env` takes them.
    const char* environment = "";
    // 2 for a usage error, 1 for a start that fails.
    int code = 2;
};

class TolvaneMcpRefusalTest : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(TolvaneMcpRefusalTest, FailsAtOnceWithAMessageAndItsExitCode) {
    const RefusalCase& c = GetParam();
    const auto start = std::chrono::steady_clock::now();
    Command command(c.args, false, c.environment);
    std::optional<int> code = command.awaitExit();
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, c.code) << command.err();
    EXPECT_TRUE(std::regex_search(command.err(), std::regex(c.err))) << command.err();
    EXPECT_EQ(command.out(), "");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

INSTANTIATE_TEST_SUITE_P(
    Usage, TolvaneMcpRefusalTest,
    ::testing::Values(RefusalCase{"ModeInUpperCase", {"--mode", "HTTP"}, "^--mode: .*HTTP"},
                      RefusalCase{"UnknownOption", {"--bogus"}, "--bogus"},
                      RefusalCase{"PortNotANumber", {"--port", "seven"}, "--port"},
                      RefusalCase{"NonLoopbackWithoutToken",
                                  {"--mode", "http", "--no-update-check"},
                                  "^tolvane-mcp: refusing to serve HTTP on 0\\.0\\.0\\.0 without a token: set "
                                  "MCP_TOKEN or pass --host 127\\.0\\.0\\.1\n$",
                                  "",
                                  1},
                      // Refused at parsing, with the reason, instead of wrapping round to 4464 or
                      // failing at the bind.
                      RefusalCase{"PortAboveTheRange",
                                  {"--mode", "http", "--host", "127.0.0.1", "--port", "70000"},
                                  "^--port: Invalid value: 70000 \\(expected a port from 1 to 65535, or 0 for any free "
                                  "port\\)\n"},
                      RefusalCase{"PortOneAboveTheRange", {"--port", "65536"}, "^--port: Invalid value: 65536 "},
                      RefusalCase{"PortNegative", {"--port", "-1"}, "^--port: Invalid value: -1 "},
                      RefusalCase{"PolicyDeny",
                                  {"--destructive-policy", "deny"},
                                  "^--destructive-policy: Invalid value: deny \\(expected prompt or allow\\)\n"},
                      RefusalCase{"PolicyMisspelt", {"--destructive-policy", "alow"}, "Invalid value: alow "},
                      RefusalCase{"LogLevelUnknown",
                                  {"--log-level", "loud"},
                                  "^--log-level: Invalid value: loud \\(expected ERROR, WARN, INFO, DEBUG, TRACE or "
                                  "NONE\\)\n"},
                      RefusalCase{"LogLevelVariableUnknown",
                                  {"--no-update-check"},
                                  "^tolvane-mcp: MCP_LOG_LEVEL names no log level: \"verbose\"",
                                  "MCP_LOG_LEVEL=verbose",
                                  1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TolvaneMcpCommandTest, ASecondInstanceOnAPortInUseFailsAtOnce) {
    Command first({"--mode", "http", "--host", "127.0.0.1", "--port", "0", "--no-update-check"}, false);
    const int port = first.servedPort();
    ASSERT_GT(port, 0) << first.err();

    const auto start = std::chrono::steady_clock::now();
    Command second({"--mode", "http", "--host", "127.0.0.1", "--port", std::to_string(port), "--no-update-check"},
                   false);
    EXPECT_EQ(second.awaitExit(), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(second.err(),
              "tolvane-mcp: cannot listen on 127.0.0.1:" + std::to_string(port) + ": Address already in use\n");
    // The first goes on serving.
    EXPECT_FALSE(first.exitCode().has_value());
    first.signal("TERM");
    EXPECT_EQ(first.awaitExit(), 0);
}

// The address a client is told: an IPv6 literal in brackets, so the URL can be used as it is.
TEST(TolvaneMcpCommandTest, AnIpv6HostIsAnnouncedInBrackets) {
    Command http({"--mode", "http", "--host", "::1", "--port", "0", "--no-update-check"}, false);
    const int port = http.servedPort();
    ASSERT_GT(port, 0) << http.err();
    EXPECT_NE(http.err().find("Serving MCP over HTTP at http://[::1]:" + std::to_string(port) + "/mcp"),
              std::string::npos)
        << http.err();
    http.signal("TERM");
    EXPECT_EQ(http.awaitExit(), 0);
}

// --debug-requests: one line per tool call, written when it has an outcome, with the time it took,
// secrets and written payloads masked; a call the gate holds back for confirmation gets its line too.
TEST(TolvaneMcpCommandTest, DebugRequestsTraceEachCallOnceWithItsDurationAndOutcome) {
    for (const std::string environment : {"", "MCP_DEBUG_REQUESTS=yes"}) {
        std::vector<std::string> args{"--no-update-check"};
        if (environment.empty()) args.push_back("--debug-requests");
        Command stdio(args, true, environment);
        stdio.writeLine(INITIALIZE);
        stdio.writeLine(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
        stdio.writeLine(
            R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"sftp_ls","arguments":{"sftpHandle":"nope","password":"hunter2"}}})");
        ASSERT_TRUE(stdio.awaitOutput("out", std::regex(R"("id":2)"))) << stdio.err();
        stdio.writeLine(
            R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"socket_listen_open","arguments":{"bindPort":0}}})");
        ASSERT_TRUE(stdio.awaitOutput("out", std::regex(R"("id":3)"))) << stdio.err();
        stdio.writeLine(
            R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"socket_write","arguments":{"socketHandle":"nope","data":"typed secret"}}})");
        stdio.writeLine(
            R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"sftp_rm","arguments":{"sftpHandle":"nope","path":"/x"}}})");
        ASSERT_TRUE(stdio.awaitOutput("out", std::regex(R"("id":4)"))) << stdio.out();
        ASSERT_TRUE(stdio.awaitOutput("out", std::regex(R"("id":5)"))) << stdio.out();
        stdio.closeStdin();
        EXPECT_EQ(stdio.awaitExit(), 0);

        const std::string err = stdio.err();
        EXPECT_EQ(err.find("hunter2"), std::string::npos) << err;
        EXPECT_EQ(err.find("typed secret"), std::string::npos) << err;
        const std::vector<std::string> expected{
            R"(\[tolvane-mcp\]\[STDIO\] sftp_ls \{"sftpHandle":"nope","password":"<redacted>"\} took [0-9]+ ms: failed)",
            R"(\[tolvane-mcp\]\[STDIO\] socket_listen_open \{"bindPort":0\} took [0-9]+ ms: ok)",
            R"(\[tolvane-mcp\]\[STDIO\] socket_write \{"socketHandle":"nope","data":"<12 bytes>"\} took [0-9]+ ms: failed)",
            R"(\[tolvane-mcp\]\[STDIO\] sftp_rm \{"sftpHandle":"nope","path":"/x"\} not run: asked for confirmation)"};
        std::size_t lines = 0;
        for (char c : err)
            lines += c == '\n';
        EXPECT_EQ(lines, expected.size()) << err;
        for (const std::string& line : expected)
            EXPECT_TRUE(std::regex_search(err, std::regex("(^|\n)" + line + "\n"))) << line << "\n" << err;
    }
}

// --log-level (or its variable) turns the library's log up from the quiet default; the option wins.
TEST(TolvaneMcpCommandTest, TheLogLevelComesFromTheOptionOrItsVariable) {
    struct Case {
        std::vector<std::string> args;
        std::string environment;
        bool libraryLines;
    };
    for (const Case& c : {Case{{"--log-level", "info"}, "", true}, Case{{}, "MCP_LOG_LEVEL=Info", true},
                          Case{{"--log-level", "error"}, "MCP_LOG_LEVEL=info", false}}) {
        std::vector<std::string> args = c.args;
        args.push_back("--no-update-check");
        Command stdio(args, false, c.environment);
        EXPECT_EQ(stdio.awaitExit(), 0) << stdio.err();
        EXPECT_EQ(stdio.err().find("INFO - Configuring SSH engine") != std::string::npos, c.libraryLines)
            << c.environment << "\n"
            << stdio.err();
        // The level is applied by one reading of the configuration, not two.
        const std::string err = stdio.err();
        std::size_t reloads = 0;
        for (std::size_t at = err.find("Reloaded logging configuration"); at != std::string::npos;
             at = err.find("Reloaded logging configuration", at + 1))
            ++reloads;
        EXPECT_EQ(reloads, c.libraryLines ? 1u : 0u) << err;
    }
}

// Started by a person at a terminal, stdio mode says what it is doing and how to stop it, on
// standard error; an MCP host's pipe gets no such line (see the end-of-input test).
TEST(TolvaneMcpCommandTest, StdioModeAtATerminalSaysHowToStop) {
    test_support::TempDir dir("tolvane-mcp-terminal");
    // script gives the program a terminal; its own input at its end types Ctrl-D there.
    const std::string command =
        "env -u MCP_TOKEN -u MCP_DEBUG_REQUESTS -u MCP_LOG_LEVEL HOME=" + shellQuote(dir.path().string()) + " " +
        shellQuote(TOLVANE_MCP_PROGRAM) + " --no-update-check";
    const std::filesystem::path out = dir / "out";
    ASSERT_EQ(runShell("script -qec " + shellQuote(command) + " /dev/null </dev/null >" + shellQuote(out.string())), 0);
    EXPECT_EQ(readTextFile(out), std::string(TolvaneMcpApplication::TERMINAL_NOTICE) + "\r\n");
}

class TolvaneMcpSignalTest : public ::testing::TestWithParam<const char*> {};

TEST_P(TolvaneMcpSignalTest, ASignalClosesEverythingAndExitsZero) {
    Command http({"--mode", "http", "--host", "127.0.0.1", "--port", "0", "--no-update-check"}, false);
    ASSERT_GT(http.servedPort(), 0) << http.err();
    http.signal(GetParam());
    EXPECT_EQ(http.awaitExit(), 0) << http.err();

    // In stdio mode, with standard input still open and a session initialised.
    Command stdio({"--no-update-check"}, true);
    stdio.writeLine(INITIALIZE);
    ASSERT_TRUE(stdio.awaitOutput("out", std::regex(R"("serverInfo":\{"name":"tolvane-mcp")"))) << stdio.err();
    stdio.signal(GetParam());
    EXPECT_EQ(stdio.awaitExit(), 0) << stdio.err();
}

INSTANTIATE_TEST_SUITE_P(Signals, TolvaneMcpSignalTest, ::testing::Values("TERM", "INT"),
                         [](const auto& info) { return std::string(info.param); });

TEST(TolvaneMcpCommandTest, TheEndOfStandardInputEndsStdioMode) {
    Command stdio({"--no-update-check"}, true);
    stdio.writeLine(INITIALIZE);
    ASSERT_TRUE(stdio.awaitOutput("out", std::regex(R"("serverInfo":\{"name":"tolvane-mcp")"))) << stdio.err();
    // A tool call that keeps a handle open: the end of input closes it with everything else.
    stdio.writeLine(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
    stdio.writeLine(
        R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"socket_listen_open","arguments":{"bindPort":0}}})");
    ASSERT_TRUE(stdio.awaitOutput("out", std::regex("socketListenerHandle"))) << stdio.out();
    const auto start = std::chrono::steady_clock::now();
    stdio.closeStdin();
    EXPECT_EQ(stdio.awaitExit(), 0) << stdio.err();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    // The library's log stays quiet by default: nothing but what the program itself says.
    EXPECT_EQ(stdio.err(), "");

    // Already ended input: the program exits at once.
    Command ended({"--no-update-check"}, false);
    EXPECT_EQ(ended.awaitExit(), 0) << ended.err();
}

}  // namespace
}  // namespace mcp::app
