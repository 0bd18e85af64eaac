#pragma once
// The edition's command, "tolvane-ssh-mcp-cov": its options with their environment fallbacks, the
// Covrel tool gate, the first-run onboarding decision, and one node runtime in stdio or HTTP mode
// until its MCP runtime stops. The base command's options (OAuth issuer, delete policy, log level)
// are not part of it.
//
// Threads: parse and call run on the process's main thread, which blocks in call while the
// runtime serves. The shutdown hook call registers closes the node runtime on the thread that runs
// the process's shutdown hooks (a signal's), while the main thread still waits or closes.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "mcp/runtime/McpRuntime.h"
#include "mcp/support/ToolGate.h"
#include "mcpcov/callback/PellixCallbackConfiguration.h"

namespace mcp::fernwick {
class FernwickService;
}
namespace mcpcov::node {
class McpNodeRuntime;
}

namespace mcpcov::app {

// The accepted values of --mode, in this order; their names are the texts.
enum class ModeOption { stdio, http };

// False for "0", "false", "no", "off" and "disabled" (trimmed, any letter case); true otherwise,
// also for no text or a blank one.
bool updateChecksEnabled(const std::optional<std::string>& text);
// None for no text or a blank one, otherwise the trimmed text.
std::optional<std::string> blankToNull(const std::optional<std::string>& text);

// The options as given on the command line, one field per option.
struct TolvaneMcpCovOptions {
    ModeOption mode = ModeOption::stdio;
    std::string host = "0.0.0.0";
    std::int32_t port = 7693;
    std::string endpoint = "/mcp";
    bool debugRequests = false;
    std::optional<std::filesystem::path> pellixCallbackConfig;
    bool covrel = true;
    // Whether --covrel or --no-covrel was given at all.
    bool covrelGiven = false;
    // --onboarding (true), --no-onboarding (false), or neither.
    std::optional<bool> onboarding;
    std::optional<std::string> onboardingBaseUrl;
    std::optional<std::filesystem::path> onboardingStateDir;
    std::optional<std::string> pellixIssuer;
    bool onboardingContainerLocal = false;
};

// What call hands the node runtime: the options with the environment's fallbacks and the
// onboarding decision applied.
struct NodeSettings {
    mcp::runtime::Mode mode = mcp::runtime::Mode::STDIO;
    std::string host;
    std::int32_t port = 0;
    std::string endpoint;
    bool debugRequests = false;
    std::optional<callback::PellixCallbackConfiguration> callbackConfiguration;
    // Covrel as the command line asked for it, and whether it was asked for at all.
    bool covrelOption = true;
    bool covrelGiven = false;
    // The gate call builds: Covrel's, or none. Onboarding turns it on whatever the option said.
    bool covrel = true;
    bool onboarding = false;
    // MCP_TOKEN as it is (the runtime trims it; blank counts as none).
    std::optional<std::string> mcpToken;
    bool updateChecks = true;
    // None leaves the node runtime's default.
    std::optional<std::string> pellixIssuer;
    std::optional<std::filesystem::path> onboardingStateDir;
    std::optional<std::string> onboardingBaseUrl;
    bool onboardingContainerLocal = false;
};

class TolvaneMcpCovApplication {
public:
    static constexpr std::string_view COMMAND_NAME = "tolvane-ssh-mcp-cov";
    static constexpr std::string_view DESCRIPTION = "Tolvane Brenlow MCP server with Covrel";
    static constexpr std::string_view ARTIFACT_ID = "tolvane-ssh-mcp-cov";
    static constexpr std::string_view TOKEN_ENV = "MCP_TOKEN";
    static constexpr std::string_view DEBUG_REQUESTS_ENV = "MCP_DEBUG_REQUESTS";
    static constexpr std::string_view UPDATE_CHECK_ENV = "MCP_UPDATE_CHECK";
    static constexpr std::string_view PELLIX_ISSUER_ENV = "PELLIX_ISSUER";
    static constexpr std::string_view ONBOARDING_NEEDS_HTTP = "--onboarding requires --mode http";
    // Exit codes: a normal stop (and help, version), a failed command, an invalid command line.
    static constexpr int EXIT_OK = 0;
    static constexpr int EXIT_FAILED = 1;
    static constexpr int EXIT_USAGE = 2;
    // The one line stdio mode writes to standard error when a person starts it from a terminal.
    static constexpr std::string_view TERMINAL_NOTICE =
        "tolvane-ssh-mcp-cov: serving MCP on standard input and output for an MCP host; end the input (Ctrl-D) "
        "or press Ctrl-C to stop";

    // Reads one environment variable; none when it is not set.
    using Environment = std::function<std::optional<std::string>(std::string_view name)>;
    // Makes the node runtime call starts; tests put their own in its place (or throw to stop call
    // there).
    using RuntimeFactory = std::function<std::unique_ptr<node::McpNodeRuntime>(
        const NodeSettings&, std::shared_ptr<mcp::support::ToolGate>)>;

    // The version provider of -V/--version.
    class Version {
    public:
        // One line: the edition's version from the version lookup.
        static std::string getVersion();
    };

    // Creates the Fernwick service over the default device store (touching no file), reading the
    // process environment. The Covrel extensions must have been installed before (main does).
    TolvaneMcpCovApplication();
    // For tests: another service, environment and runtime factory (each may be empty for the
    // default).
    TolvaneMcpCovApplication(std::shared_ptr<mcp::fernwick::FernwickService> fernwick, Environment environment,
                             RuntimeFactory factory);
    ~TolvaneMcpCovApplication();
    TolvaneMcpCovApplication(const TolvaneMcpCovApplication&) = delete;
    TolvaneMcpCovApplication& operator=(const TolvaneMcpCovApplication&) = delete;

    // The process entry: installs the Covrel service and tools, sets up signals, SIGPIPE and the
    // library log's quiet default, runs the command over the arguments and ends the process's
    // shutdown work; returns the exit code.
    static int main(int argc, const char* const* argv);

    // Parses the arguments into the options. Help and version print to standard output and give
    // EXIT_OK; an invalid command line prints the error and the usage to standard error and gives
    // EXIT_USAGE; otherwise none. Once.
    std::optional<int> parse(int argc, const char* const* argv);
    // Parses, then calls: the exit code of the whole command (a failure of call is reported on
    // standard error as "tolvane-ssh-mcp-cov: " and its message, and gives EXIT_FAILED).
    int run(int argc, const char* const* argv);
    // Runs the node until its MCP runtime stops; returns 0 after a normal stop. Throws what the
    // gate, the settings, the runtime's construction, start or the wait threw, after closing the
    // runtime when it had been made.
    int call();

    // The Covrel gate when Covrel is on (platform::IllegalStateException "Covrel Service extension
    // not found" without the service among the Fernwick service's extensions), else none.
    static std::shared_ptr<mcp::support::ToolGate> createToolGate(mcp::fernwick::FernwickService& fernwick,
                                                                  bool covrel);

    // The options and environment as call hands them to the node runtime; loads the callback
    // configuration file when one is named (its failure propagates). Throws
    // platform::IllegalArgumentException ONBOARDING_NEEDS_HTTP for onboarding in stdio mode.
    NodeSettings settings() const;
    const TolvaneMcpCovOptions& options() const noexcept { return options_; }
    // The help text the parser prints for -h.
    std::string help() const;

private:
    std::unique_ptr<node::McpNodeRuntime> makeRuntime(const NodeSettings& settings,
                                                      std::shared_ptr<mcp::support::ToolGate> gate) const;

    std::shared_ptr<mcp::fernwick::FernwickService> fernwick_;
    Environment environment_;
    RuntimeFactory factory_;
    TolvaneMcpCovOptions options_;
};

}  // namespace mcpcov::app
