#pragma once
// The plain MCP server command, "tolvane-mcp": its options with their environment fallbacks, the
// delete-confirming tool gate, the Fernwick service over the default device store, and one
// McpRuntime in stdio or HTTP mode until it stops. No node operation, callback link or command
// assessment.
//
// Threads: parse and call run on the process's main thread, which blocks in call while the
// runtime serves. The shutdown hook that call registers closes the runtime on the thread that
// runs the process's shutdown hooks (a signal's), while the main thread still waits or closes.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "mcp/runtime/McpRuntime.h"
#include "mcp/support/ToolGate.h"

namespace mcp::fernwick {
class FernwickService;
}

namespace mcp::app {

// The accepted values of --mode, in this order; their names are the texts.
enum class ModeOption { stdio, http };

// "stdio" or "http".
std::string_view modeOptionName(ModeOption mode) noexcept;

// True when the text, trimmed and lower-cased, is "1", "true", "yes" or "on"; false otherwise and
// for no text.
bool isTrue(const std::optional<std::string>& text);

// The URL a client reaches the HTTP endpoint at: an IPv6 literal host in brackets
// ("http://[::1]:7693/mcp"), any other host as it is.
std::string httpUrl(std::string_view host, std::int32_t port, std::string_view endpointPath);

// The log level a text names, in any letter case: "ERROR", "WARN", "INFO", "DEBUG", "TRACE" or
// "NONE" (upper case); none for any other text.
std::optional<std::string> logLevelName(std::string_view text);

// The options as given on the command line, one field per option; absent where the option has
// no default and was not given.
struct TolvaneMcpOptions {
    ModeOption mode = ModeOption::stdio;
    std::string host = "0.0.0.0";
    std::int32_t port = 7693;
    std::string endpoint = "/mcp";
    std::optional<std::string> oauthIssuer;
    std::optional<std::filesystem::path> oauthStateDir;
    std::string destructivePolicy = "prompt";
    // --update-check (true), --no-update-check (false), or neither.
    std::optional<bool> updateCheck;
    bool debugRequests = false;
    // --log-level as given (already checked to name a level).
    std::optional<std::string> logLevel;
};

// What call hands the runtime: the options with the environment's fallbacks applied.
struct RuntimeSettings {
    runtime::Mode mode = runtime::Mode::STDIO;
    std::string host;
    std::int32_t port = 0;
    std::string endpoint;
    // MCP_TOKEN as it is (the runtime trims it; blank counts as none).
    std::optional<std::string> mcpToken;
    bool requestTracing = false;
    std::optional<std::string> oauthIssuer;
    std::optional<std::filesystem::path> oauthStateDir;
    bool updateChecks = true;
    support::DeletePolicy deletePolicy = support::DeletePolicy::PROMPT;
    // The library log's level on standard error (an upper-case level name), from --log-level or
    // MCP_LOG_LEVEL; none leaves it to logging.properties or the quiet default (WARN).
    std::optional<std::string> logLevel;
};

class TolvaneMcpApplication {
public:
    static constexpr std::string_view COMMAND_NAME = "tolvane-mcp";
    static constexpr std::string_view DESCRIPTION = "Tolvane Brenlow MCP server";
    static constexpr std::string_view TOKEN_ENV = "MCP_TOKEN";
    static constexpr std::string_view OAUTH_ISSUER_ENV = "MCP_OAUTH_ISSUER";
    static constexpr std::string_view DEBUG_REQUESTS_ENV = "MCP_DEBUG_REQUESTS";
    static constexpr std::string_view UPDATE_CHECK_ENV = "MCP_UPDATE_CHECK";
    static constexpr std::string_view LOG_LEVEL_ENV = "MCP_LOG_LEVEL";
    // The exit code of every usage error (an unknown option, a value an option refuses).
    static constexpr int EXIT_USAGE = 2;
    // The one line stdio mode writes to standard error when a person starts it from a terminal.
    static constexpr std::string_view TERMINAL_NOTICE =
        "tolvane-mcp: serving MCP on standard input and output for an MCP host; end the input (Ctrl-D) or "
        "press Ctrl-C to stop";

    // Reads one environment variable; none when it is not set.
    using Environment = std::function<std::optional<std::string>(std::string_view name)>;
    // Makes the runtime call starts; tests put a runtime of their own in its place.
    using RuntimeFactory =
        std::function<std::unique_ptr<runtime::McpRuntime>(const RuntimeSettings&, std::shared_ptr<support::ToolGate>)>;

    // The version provider of -V/--version.
    class Version {
    public:
        // One line: the program's version from the version lookup.
        static std::string getVersion();
    };

    // Creates the Fernwick service over the default device store (touching no file), reading the
    // process environment.
    TolvaneMcpApplication();
    // For tests: another service, environment and runtime factory (each may be empty for the
    // default).
    TolvaneMcpApplication(std::shared_ptr<fernwick::FernwickService> fernwick, Environment environment,
                          RuntimeFactory factory);
    ~TolvaneMcpApplication();
    TolvaneMcpApplication(const TolvaneMcpApplication&) = delete;
    TolvaneMcpApplication& operator=(const TolvaneMcpApplication&) = delete;

    // The process entry: sets up signals, SIGPIPE and the library log's quiet default, runs the
    // command over the arguments and ends the process's shutdown work; returns the exit code.
    static int main(int argc, const char* const* argv);

    // Parses the arguments into the options; on help, version or a usage error prints what the
    // parser prints and returns its exit code, otherwise returns none. Any thread, once.
    std::optional<int> parse(int argc, const char* const* argv);
    // Parses, then calls: the exit code of the whole command (a failure of call is reported on
    // standard error as "tolvane-mcp: " and its message, and gives 1).
    int run(int argc, const char* const* argv);
    // Runs the server until it stops; returns 0 after a normal stop. Throws what construction,
    // start or the wait threw, after closing the runtime when it had been made.
    int call();

    // The options and environment as call hands them to the runtime. Throws
    // IllegalArgumentException when MCP_LOG_LEVEL names no level.
    RuntimeSettings settings() const;
    const TolvaneMcpOptions& options() const noexcept { return options_; }
    // The help text the parser prints for -h.
    std::string help() const;

private:
    std::unique_ptr<runtime::McpRuntime> makeRuntime(const RuntimeSettings& settings,
                                                     std::shared_ptr<support::ToolGate> gate) const;

    std::shared_ptr<fernwick::FernwickService> fernwick_;
    Environment environment_;
    RuntimeFactory factory_;
    TolvaneMcpOptions options_;
};

}  // namespace mcp::app
