/*
 * Runs the MCP server command: the command line and the environment become RuntimeSettings, and
 * from these come a tool gate and a runtime that serves until it stops. Control passes from main,
 * which sets up the process, to run, which parses and then calls; parse has to come first because
 * it fills the options that settings() reads. Options that may be left out are kept as optionals,
 * so that "not given" can fall back to a variable or a default. When tracing is on, a second gate
 * wraps the deleting policy's gate and reports what becomes of each call. Errors travel as
 * exceptions up to run, which prints them and picks the exit code.
 */
#include "mcp/app/TolvaneMcpApplication.h"

#include <CLI/CLI.hpp>
#include <chrono>
#include <exception>
#include <map>
#include <utility>

#include "artifactversion/ArtifactVersion.h"
#include "brenlow/ssh/ConnectionManager.h"
#include "common/logger/DefaultLoggerContext.h"
#include "common/logger/Log.h"
#include "common/util/Utils.h"
#include "mcp/app/CommandLine.h"
#include "mcp/fernwick/AbstractDeviceStore.h"
#include "mcp/fernwick/FernwickService.h"
#include "mcp/toolset/McpToolsetHelpers.h"
#include "platform/Console.h"
#include "platform/Environment.h"
#include "platform/Errors.h"
#include "platform/Properties.h"
#include "platform/Thread.h"

namespace mcp::app {
namespace {

using common::util::Utils;
using framework::Json;

// Below the options in --help, and so in the manual page made from it: the variables, MCP_TOKEN
// first, and how the two modes are used.
constexpr std::string_view HELP_FOOTER =
    R"help(Environment (an option given on the command line wins over its variable):
  MCP_TOKEN                   Bearer token HTTP requests must carry, also the OAuth consent
                              form's password; without it HTTP serves a loopback host only
  MCP_OAUTH_ISSUER            Public OAuth issuer URL (--oauth-issuer)
  MCP_OAUTH_STATE_DIR         OAuth state directory (--oauth-state-dir)
  MCP_OAUTH_TOKEN_TTL_SECONDS Lifetime of issued access tokens in seconds (default: 3600)
  MCP_TRUST_PROXY_HEADERS     true: honour X-Forwarded-Proto and X-Forwarded-Host
  MCP_SESSION_IDLE_SECONDS    An HTTP session idle this long (no request, no open stream, no
                              call running) expires; its id then gets 404 (default: 1800)
  MCP_MAX_SESSIONS            HTTP sessions kept at once; an initialize beyond them gets 503
                              (default: 2000)
  MCP_LOG_LEVEL               Library log level on stderr (--log-level); a logging.properties
                              file in the working directory wins over both
  MCP_DEBUG_REQUESTS          1, true, yes or on: one line per tool call on stderr with its
                              duration and outcome, secrets masked (--debug-requests)
  MCP_UPDATE_CHECK            0, false, disabled, no or off: no version checks
  TOLVANE_KNOWN_HOSTS         File new host keys are recorded in (default: ~/.tolvane/known_hosts)
  MCP_FERNWICK_KEYSTORE_PASSWORD
                              Password of the Fernwick device store's keystores
  MCP_FERNWICK_CA_FILE        CA file trusted for the Fernwick server besides the system's
  MCP_ALLOW_INSECURE_TLS      true: let a call that asks for it accept an unverified Fernwick
                              certificate

Modes:
  stdio                       An MCP host starts the program and speaks MCP on its standard
                              input and output; the end of input, SIGINT or SIGTERM stops it
  http                        Serves --endpoint on --host and --port until SIGINT or SIGTERM;
                              without MCP_TOKEN it serves a loopback host only

Files:
  ~/.ssh/known_hosts          Host keys trusted for SSH connections
  ~/.tolvane/known_hosts      Host keys recorded on first connection
  ~/.fernwick-mcp/            OAuth client registrations, the update check's cache and the
                              Fernwick device store (owner-only permissions)
  ./logging.properties        The library log's configuration, reloaded when it changes

Example:
  MCP_TOKEN="$(openssl rand -hex 32)" tolvane-mcp --mode http --port 7693
)help";

// The app keeps references to options and writes into it while parsing, so options must outlive
// the app. Defaults shown in the help are read from options at this moment.
void configure(CLI::App& app, TolvaneMcpOptions& options) {
    configureCommand(app, TolvaneMcpApplication::COMMAND_NAME, TolvaneMcpApplication::DESCRIPTION, HELP_FOOTER, 30,
                     [] { return TolvaneMcpApplication::Version::getVersion(); });
    addTransportOptions(
        app, [&options](bool http) { options.mode = http ? ModeOption::http : ModeOption::stdio; }, options.host,
        options.port, options.endpoint);
    // A callback sets the optional only when the option is given; left empty, it lets settings()
    // ask the environment.
    app.add_option_function<std::string>(
           "--oauth-issuer", [&options](const std::string& value) { options.oauthIssuer = value; },
           "Public OAuth issuer URL (default: request origin; env: MCP_OAUTH_ISSUER)")
        ->type_name("URL");
    app.add_option_function<std::string>(
           "--oauth-state-dir", [&options](const std::string& value) { options.oauthStateDir = value; },
           "OAuth client registration state directory (default: ~/.fernwick-mcp; env: MCP_OAUTH_STATE_DIR)")
        ->type_name("DIR");
    // "allow" in any case, as the gate reads it; a misspelt policy must not quietly mean "prompt".
    app.add_option("--destructive-policy", options.destructivePolicy, "Delete-operation tool gate policy: prompt|allow")
        ->check(checked([](const std::string& value) {
            // Only the check folds case. The option keeps the text as typed, so "Allow" reaches
            // SimpleToolGate::fromCli in that form.
            const std::string policy = Utils::toLowerAscii(value);
            return policy == "prompt" || policy == "allow" ? std::string()
                                                           : "Invalid value: " + value + " (expected prompt or allow)";
        }))
        ->type_name("POLICY")
        ->capture_default_str();
    // The check runs before the callback, so logLevelName has a value by then and the option
    // stores the upper-case name: "debug" is kept as "DEBUG".
    app.add_option_function<std::string>(
           "--log-level", [&options](const std::string& value) { options.logLevel = logLevelName(value); },
           "Library log level on stderr: ERROR, WARN, INFO, DEBUG, TRACE, NONE (default: WARN; env: MCP_LOG_LEVEL)")
        ->check(checked([](const std::string& value) {
            return logLevelName(value)
                       ? std::string()
                       : "Invalid value: " + value + " (expected ERROR, WARN, INFO, DEBUG, TRACE or NONE)";
        }))
        ->type_name("LEVEL");
    app.add_flag("--debug-requests", options.debugRequests,
                 "Log MCP tool requests to stderr (env: MCP_DEBUG_REQUESTS)");
    // Two flags, each run as it is parsed, so that the last of the two given wins.
    app.add_flag_callback(
           "--update-check", [&options] { options.updateCheck = true; },
           "Enable daily version checks (default: true; env: MCP_UPDATE_CHECK)")
        ->trigger_on_parse();
    // Without trigger_on_parse the callbacks would run after parsing in the order they were added,
    // and this one would win every time. As it is, "--no-update-check --update-check" ends with
    // checks on. With neither flag the optional stays empty and MCP_UPDATE_CHECK decides.
    app.add_flag_callback(
           "--no-update-check", [&options] { options.updateCheck = false; }, "Disable the daily version checks")
        ->trigger_on_parse();
}

// Tool-call arguments as the trace shows them: secret-looking members masked at every depth, and
// written payloads ("data") by their length only, since they may hold anything a user typed.
std::string tracedArguments(const Json& arguments) {
    constexpr std::size_t MAX_TRACED = 2000;
    // Works on a masked copy; the arguments the tool receives are not touched.
    Json masked = toolset::McpToolsetHelpers::redacted(arguments);
    if (masked.contains("data")) {
        const Json& data = masked["data"];
        // The length has to be taken before the assignment below, which overwrites the very member
        // that data refers to. A string counts its own bytes, anything else its JSON text: [1,2]
        // is shown as "<5 bytes>".
        const std::size_t length = data.is_string() ? data.get_ref<const std::string&>().size() : data.dump().size();
        masked["data"] = "<" + std::to_string(length) + " bytes>";
    }
    // With the replace handler, invalid UTF-8 becomes a replacement character instead of throwing
    // out of a mere trace. An indent of -1 writes no line breaks, and those inside strings are
    // escaped, so the trace stays on one line.
    std::string text = masked.dump(-1, ' ', false, Json::error_handler_t::replace);
    // The limit counts bytes and excludes the dots: 2500 bytes become 2000 and "...".
    if (text.size() > MAX_TRACED) text = text.substr(0, MAX_TRACED) + "...";
    return text;
}

// The delete-confirming gate with --debug-requests' trace: one line on standard error for each
// tool call the gate sees, written when the call has an outcome.
class TracingToolGate final : public support::ToolGate {
public:
    // The prefix is built once; over HTTP each line starts with "[tolvane-mcp][HTTP] ".
    TracingToolGate(std::shared_ptr<support::ToolGate> inner, std::string_view transport)
        : inner_(std::move(inner)), prefix_("[tolvane-mcp][" + std::string(transport) + "] ") {}

    bool enforcesCommandBoundary() const override { return inner_->enforcesCommandBoundary(); }
    // This overload only forwards and writes no trace line.
    std::optional<std::string> verify(const support::GatedTool& tool, const Json& arguments) override {
        return inner_->verify(tool, arguments);
    }
    // A returned text means the call is held back for confirmation, and a ToolPermissionDenied
    // means it is refused; both are final for this call, so they are traced here. An empty result
    // lets the call go on and is not traced, because completed writes its line later. The
    // exception is rethrown unchanged, so the caller sees what it would see without tracing.
    std::optional<std::string> verify(const support::GatedTool& tool, const Json& arguments,
                                      const std::optional<support::ExecutionContext>& context) override {
        try {
            std::optional<std::string> confirmation = inner_->verify(tool, arguments, context);
            if (confirmation) trace(tool, arguments, "not run: asked for confirmation");
            return confirmation;
        } catch (const support::ToolPermissionDenied&) {
            trace(tool, arguments, "not run: refused");
            throw;
        }
    }
    // A null result means the handler threw, so it is tested before isError is read. The line is
    // written before the inner gate is told, and so appears even if that gate throws.
    void completed(const support::GatedTool& tool, const Json& arguments, const framework::CallToolResult* result,
                   support::Timestamp started, support::Timestamp finished) override {
        // Rounds down: 1999 microseconds show as "took 1 ms".
        const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(finished - started).count();
        std::string outcome = "took " + std::to_string(millis) + " ms: ";
        outcome += !result ? "failed (the handler threw)" : result->isError ? "failed" : "ok";
        trace(tool, arguments, outcome);
        inner_->completed(tool, arguments, result, started, finished);
    }

private:
    void trace(const support::GatedTool& tool, const Json& arguments, const std::string& outcome) const {
        platform::writeStderr(prefix_ + std::string(tool.toolName()) + " " + tracedArguments(arguments) + " " +
                              outcome + "\n");
    }

    std::shared_ptr<support::ToolGate> inner_;
    std::string prefix_;
};

// Makes the library log (its console output on standard error) take the level: the process
// properties say so, and the log reads its configuration again. A logging.properties file in the
// working directory still wins, as it always does.
void applyLogLevel(const std::string& level) {
    // Both properties must be set before the reload, which is what makes the log read them. They
    // replace the quiet WARN default that runServerProcess put in place earlier.
    platform::SystemProperties::set("tolvane.log.console", "true");
    platform::SystemProperties::set("tolvane.log.console.level", level);
    common::logger::Log::reloadDefaultContext();
}

}  // namespace

std::string_view modeOptionName(ModeOption mode) noexcept {
    return mode == ModeOption::http ? "http" : "stdio";
}

std::string httpUrl(std::string_view host, std::int32_t port, std::string_view endpointPath) {
    const bool ipv6 = host.find(':') != std::string_view::npos && !host.starts_with("[");
    std::string url = "http://";
    url += ipv6 ? "[" + std::string(host) + "]" : std::string(host);
    url += ":" + std::to_string(port);
    url += endpointPath;
    return url;
}

// Returns the upper-case name, or nothing for empty or unknown text. It does not trim; settings()
// does that for the variable before calling. The name stays text because applyLogLevel stores it
// as a property.
std::optional<std::string> logLevelName(std::string_view text) {
    std::string name(text);
    for (char& c : name)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (name.empty() || !common::logger::parseLevel(name)) return std::nullopt;
    return name;
}

// An unset variable is false, and so is any word outside these four: " Yes " is true, "enabled" is
// false.
bool isTrue(const std::optional<std::string>& text) {
    if (!text) return false;
    const std::string value = Utils::toLowerAscii(Utils::trim(*text));
    return value == "1" || value == "true" || value == "yes" || value == "on";
}

std::string TolvaneMcpApplication::Version::getVersion() {
    return artifactversion::ArtifactVersion::getVersion(
        "*", std::string(artifactversion::ArtifactVersion::BUILD_GROUP_ID),
        std::string(artifactversion::ArtifactVersion::BUILD_ARTIFACT_ID));
}

TolvaneMcpApplication::TolvaneMcpApplication() : TolvaneMcpApplication(nullptr, nullptr, nullptr) {}

// Null arguments choose the defaults: a service on the default device store and the process
// environment. An empty factory is kept as it is, and makeRuntime tests for it. Each condition is
// evaluated before its argument is moved from.
TolvaneMcpApplication::TolvaneMcpApplication(std::shared_ptr<fernwick::FernwickService> fernwick,
                                             Environment environment, RuntimeFactory factory)
    : fernwick_(fernwick ? std::move(fernwick)
                         : std::make_shared<fernwick::FernwickService>(fernwick::FernwickDeviceStore::defaultStore())),
      environment_(environment ? std::move(environment) : Environment(platform::getEnv)),
      factory_(std::move(factory)) {}

TolvaneMcpApplication::~TolvaneMcpApplication() = default;

// An empty result means "go on and serve"; a number is the exit code to end with, 0 after help or
// version and EXIT_USAGE after a usage error. The app is local, but what it parsed stays in
// options_.
std::optional<int> TolvaneMcpApplication::parse(int argc, const char* const* argv) {
    CLI::App app;
    configure(app, options_);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // Help and version are successes that CLI11 reports as exceptions. For a usage error it
        // prints the complaint and its one-line hint; the exit code is 2 whatever CLI11's own
        // code for that kind of error, as for any command-line program.
        const int code = app.exit(e);
        return code == static_cast<int>(CLI::ExitCodes::Success) ? code : EXIT_USAGE;
    }
    return std::nullopt;
}

// Uses fresh options, so the help shows the built-in defaults even after parse has changed
// options_.
std::string TolvaneMcpApplication::help() const {
    CLI::App app;
    TolvaneMcpOptions scratch;
    configure(app, scratch);
    return app.help();
}

// Merges options, environment and defaults without changing the object. It throws when the log
// level has to come from the variable and that names no level.
RuntimeSettings TolvaneMcpApplication::settings() const {
    RuntimeSettings settings;
    settings.mode = options_.mode == ModeOption::http ? runtime::Mode::HTTP : runtime::Mode::STDIO;
    settings.host = options_.host;
    settings.port = options_.port;
    settings.endpoint = options_.endpoint;
    // The token is read from the environment alone; no option sets it.
    settings.mcpToken = environment_(TOKEN_ENV);
    // Either source turns tracing on, and the flag cannot turn off what the variable asks for.
    settings.requestTracing = options_.debugRequests || isTrue(environment_(DEBUG_REQUESTS_ENV));
    settings.oauthIssuer = options_.oauthIssuer ? options_.oauthIssuer : environment_(OAUTH_ISSUER_ENV);
    settings.oauthStateDir = options_.oauthStateDir;
    // Tests whether a flag was given, not its value: --no-update-check holds false and must still
    // win over the variable.
    settings.updateChecks = options_.updateCheck
                                ? *options_.updateCheck
                                : runtime::McpRuntime::updateChecksEnabled(environment_(UPDATE_CHECK_ENV));
    // The gate made here serves only to turn the text into a policy; call() builds the one that is
    // used.
    settings.deletePolicy = support::SimpleToolGate::fromCli(options_.destructivePolicy).policy();
    settings.logLevel = options_.logLevel;
    if (!settings.logLevel) {
        if (std::optional<std::string> text = environment_(LOG_LEVEL_ENV)) {
            // " debug " is trimmed and becomes "DEBUG". Text that is blank after trimming is
            // refused like an unknown name, so a mistyped variable stops the start instead of
            // being ignored. With neither option nor variable the level stays empty, and call()
            // leaves the log alone.
            settings.logLevel = logLevelName(Utils::trim(*text));
            if (!settings.logLevel)
                throw platform::IllegalArgumentException(std::string(LOG_LEVEL_ENV) + " names no log level: \"" +
                                                         *text +
                                                         "\" (expected ERROR, WARN, INFO, DEBUG, TRACE or NONE)");
        }
    }
    return settings;
}

std::unique_ptr<runtime::McpRuntime> TolvaneMcpApplication::makeRuntime(const RuntimeSettings& settings,
                                                                        std::shared_ptr<support::ToolGate> gate) const {
    // A given factory replaces the whole construction and receives the gate that call() prepared,
    // with tracing already around it.
    if (factory_) return factory_(settings, std::move(gate));
    // The command traces requests through its gate, one line per call; the tool set's own
    // record stays off.
    return std::make_unique<runtime::McpRuntime>(fernwick_, std::move(gate), settings.mode, settings.host,
                                                 settings.port, settings.endpoint, settings.mcpToken, false,
                                                 settings.oauthIssuer, settings.oauthStateDir, settings.updateChecks);
}

// Returns 0 once the runtime has stopped in the normal way; every failure leaves as an exception,
// which run turns into 1. The log level is applied before the runtime is made, so that its first
// messages already follow it.
int TolvaneMcpApplication::call() {
    const RuntimeSettings settings = this->settings();
    if (settings.logLevel) applyLogLevel(*settings.logLevel);
    std::shared_ptr<support::ToolGate> gate = std::make_shared<support::SimpleToolGate>(settings.deletePolicy);
    // The tracing gate takes over the policy gate, and the variable then holds the wrapper.
    // Confirmation and refusal are still decided by the inner gate.
    if (settings.requestTracing)
        gate =
            std::make_shared<TracingToolGate>(std::move(gate), settings.mode == runtime::Mode::HTTP ? "HTTP" : "STDIO");
    // The runtime refuses this too, in its own words; the user of this command is told which of
    // its settings to change.
    const bool hasToken = settings.mcpToken && !Utils::trim(*settings.mcpToken).empty();
    // A token of blanks counts as none. STDIO mode and loopback hosts pass without one; the check
    // stands before the runtime is made, so a refused start opens nothing.
    if (settings.mode == runtime::Mode::HTTP && !hasToken && !runtime::McpRuntime::isLoopbackHost(settings.host))
        throw platform::IllegalStateException("refusing to serve HTTP on " + settings.host +
                                              " without a token: set MCP_TOKEN or pass --host 127.0.0.1");

    // Shared with the shutdown hook, which may still hold it while this thread returns.
    std::shared_ptr<runtime::McpRuntime> runtime = makeRuntime(settings, std::move(gate));
    // The callback runs after the runtime has started, because boundPort must give the real port:
    // with --port 0 settings.port would still say 0. Capturing by reference is fine, as the
    // callback is used only while this call is on the stack.
    serveUntilStopped(runtime, "close the MCP runtime", [&] {
        // In stdio mode the notice appears only when a person seems to have started the program by
        // hand. It goes to standard error because standard output carries the protocol.
        if (settings.mode == runtime::Mode::HTTP)
            logInfo("Serving MCP over HTTP at {}",
                    {httpUrl(settings.host, runtime->boundPort(),
                             runtime::McpRuntime::normalizedEndpoint(settings.endpoint))});
        else if (platform::stdinIsTerminal())
            platform::writeStderr(std::string(TERMINAL_NOTICE) + "\n");
    });
    return 0;
}

// Usage errors are already printed by parse and return directly. Exceptions from call() are
// printed here and become 1, so they do not reach the handler in runServerProcess.
int TolvaneMcpApplication::run(int argc, const char* const* argv) {
    if (std::optional<int> exit = parse(argc, argv)) return *exit;
    try {
        return call();
    } catch (const std::exception& e) {
        platform::writeStderr(std::string(COMMAND_NAME) + ": " + e.what() + "\n");
        return 1;
    }
}

// The application is made inside the callback, after runServerProcess has set up signals and the
// quiet log, and is destroyed before that function waits for closing connections and runs the
// shutdown hooks. A stop by signal exits with 0, an exception with 1.
int TolvaneMcpApplication::main(int argc, const char* const* argv) {
    return runServerProcess(
        COMMAND_NAME, 0, 1, [] {},
        [argc, argv] {
            TolvaneMcpApplication application;
            return application.run(argc, argv);
        });
}

}  // namespace mcp::app
