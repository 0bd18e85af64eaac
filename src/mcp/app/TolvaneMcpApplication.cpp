#include "mcp/app/TolvaneMcpApplication.h"

#include <CLI/CLI.hpp>
#include <exception>
#include <map>
#include <utility>

#include "artifactversion/ArtifactVersion.h"
#include "brenlow/nio/SshEngine.h"
#include "brenlow/ssh/ConnectionManager.h"
#include "client/SshClientContext.h"
#include "common/logger/ConsoleLoggingContext.h"
#include "common/ssh/ProtocolContext.h"
#include "common/util/Utils.h"
#include "mcp/fernwick/AbstractDeviceStore.h"
#include "mcp/fernwick/FernwickService.h"
#include "platform/Console.h"
#include "platform/Environment.h"
#include "platform/Errors.h"
#include "platform/Properties.h"
#include "platform/Shutdown.h"
#include "platform/Thread.h"

namespace mcp::app {
namespace {

using common::logger::Level;
using common::util::Utils;

constexpr std::string_view MODE_HELP = "Transport mode: stdio, http";
// How long the process's end waits for SSH connections that are still closing.
constexpr std::int64_t CONNECTION_CLOSE_WAIT_MILLIS = 5000;

// The application's own messages: on standard error at INFO whatever the library's log is set
// to, in the library log's line format.
common::logger::ConsoleLoggingContext& applicationLog() {
    static common::logger::ConsoleLoggingContext log(Level::INFO);
    return log;
}

void logInfo(std::string_view message, std::initializer_list<std::string> args) {
    applicationLog().log(Level::INFO, message, nullptr, std::span<const std::string>(args.begin(), args.size()));
}

// The library logs nothing unless configured. Without a configuration of its own (a
// "logging.properties" file, or the console switch set as a process property) a user still sees
// its warnings and errors on standard error, and nothing chattier.
void quietLibraryLogByDefault() {
    if (platform::SystemProperties::get("tolvane.log.console")) return;
    platform::SystemProperties::set("tolvane.log.console", "true");
    platform::SystemProperties::set("tolvane.log.console.level", "WARN");
}

// Connections still closing hold tasks on the SSH engine; they finish before the shutdown hooks
// stop it, so no late close touches a stopped engine.
void awaitClosingConnections() {
    client::SshClientContext::awaitClosingConnections(CONNECTION_CLOSE_WAIT_MILLIS);
}

void configure(CLI::App& app, TolvaneMcpOptions& options) {
    app.name(std::string(TolvaneMcpApplication::COMMAND_NAME));
    app.description(std::string(TolvaneMcpApplication::DESCRIPTION));
    app.set_help_flag("-h,--help", "Show this help message and exit.");
    app.set_version_flag(
        "-V,--version", [] { return TolvaneMcpApplication::Version::getVersion(); },
        "Print version information and exit.");

    // Exact case: "HTTP" is a usage error, as any other text. The validator's own description is
    // empty so that the help reads as the option's text alone.
    CLI::Validator mode(
        [](std::string& value) {
            return value == "stdio" || value == "http" ? std::string()
                                                       : "Invalid value: " + value + " (expected stdio or http)";
        },
        "");
    app.add_option_function<std::string>(
           "--mode",
           [&options](const std::string& value) {
               options.mode = value == "http" ? ModeOption::http : ModeOption::stdio;
           },
           std::string(MODE_HELP))
        ->check(mode)
        ->default_str("stdio");
    app.add_option("--host", options.host, "HTTP bind host (HTTP mode)")->capture_default_str();
    app.add_option("--port", options.port, "HTTP bind port (HTTP mode)")->capture_default_str();
    app.add_option("--endpoint", options.endpoint, "MCP HTTP endpoint path")->capture_default_str();
    app.add_option_function<std::string>(
        "--oauth-issuer", [&options](const std::string& value) { options.oauthIssuer = value; },
        "Public OAuth issuer URL (default: request origin; env: MCP_OAUTH_ISSUER)");
    app.add_option_function<std::string>(
        "--oauth-state-dir", [&options](const std::string& value) { options.oauthStateDir = value; },
        "OAuth client registration state directory (default: ~/.fernwick-mcp; env: MCP_OAUTH_STATE_DIR)");
    app.add_option("--destructive-policy", options.destructivePolicy, "Delete-operation tool gate policy: prompt|allow")
        ->capture_default_str();
    app.add_flag("--debug-requests", options.debugRequests, "Log MCP tool requests to stderr");
    // The last of the two forms given wins.
    app.add_flag_function(
           "--update-check,!--no-update-check", [&options](std::int64_t count) { options.updateCheck = count > 0; },
           "Enable daily version checks (default: true; env: MCP_UPDATE_CHECK)")
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
}

}  // namespace

std::string_view modeOptionName(ModeOption mode) noexcept {
    return mode == ModeOption::http ? "http" : "stdio";
}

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

TolvaneMcpApplication::TolvaneMcpApplication(std::shared_ptr<fernwick::FernwickService> fernwick,
                                             Environment environment, RuntimeFactory factory)
    : fernwick_(fernwick ? std::move(fernwick)
                         : std::make_shared<fernwick::FernwickService>(fernwick::FernwickDeviceStore::defaultStore())),
      environment_(environment ? std::move(environment) : Environment(platform::getEnv)),
      factory_(std::move(factory)) {}

TolvaneMcpApplication::~TolvaneMcpApplication() = default;

std::optional<int> TolvaneMcpApplication::parse(int argc, const char* const* argv) {
    CLI::App app;
    configure(app, options_);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return app.exit(e);
    }
    return std::nullopt;
}

std::string TolvaneMcpApplication::help() const {
    CLI::App app;
    TolvaneMcpOptions scratch;
    configure(app, scratch);
    return app.help();
}

RuntimeSettings TolvaneMcpApplication::settings() const {
    RuntimeSettings settings;
    settings.mode = options_.mode == ModeOption::http ? runtime::Mode::HTTP : runtime::Mode::STDIO;
    settings.host = options_.host;
    settings.port = options_.port;
    settings.endpoint = options_.endpoint;
    settings.mcpToken = environment_(TOKEN_ENV);
    settings.requestTracing = options_.debugRequests || isTrue(environment_(DEBUG_REQUESTS_ENV));
    settings.oauthIssuer = options_.oauthIssuer ? options_.oauthIssuer : environment_(OAUTH_ISSUER_ENV);
    settings.oauthStateDir = options_.oauthStateDir;
    settings.updateChecks = options_.updateCheck
                                ? *options_.updateCheck
                                : runtime::McpRuntime::updateChecksEnabled(environment_(UPDATE_CHECK_ENV));
    settings.deletePolicy = support::SimpleToolGate::fromCli(options_.destructivePolicy).policy();
    return settings;
}

std::unique_ptr<runtime::McpRuntime> TolvaneMcpApplication::makeRuntime(const RuntimeSettings& settings,
                                                                        std::shared_ptr<support::ToolGate> gate) const {
    if (factory_) return factory_(settings, std::move(gate));
    return std::make_unique<runtime::McpRuntime>(
        fernwick_, std::move(gate), settings.mode, settings.host, settings.port, settings.endpoint, settings.mcpToken,
        settings.requestTracing, settings.oauthIssuer, settings.oauthStateDir, settings.updateChecks);
}

int TolvaneMcpApplication::call() {
    const RuntimeSettings settings = this->settings();
    auto gate = std::make_shared<support::SimpleToolGate>(settings.deletePolicy);
    // The runtime refuses this too, in its own words; the user of this command is told which of
    // its settings to change.
    const bool hasToken = settings.mcpToken && !Utils::trim(*settings.mcpToken).empty();
    if (settings.mode == runtime::Mode::HTTP && !hasToken && !runtime::McpRuntime::isLoopbackHost(settings.host))
        throw platform::IllegalStateException("refusing to serve HTTP on " + settings.host +
                                              " without a token: set MCP_TOKEN or pass --host 127.0.0.1");

    // Shared with the shutdown hook, which may still hold it while this thread returns.
    std::shared_ptr<runtime::McpRuntime> runtime = makeRuntime(settings, std::move(gate));
    std::optional<platform::ShutdownHookId> hook;
    try {
        runtime->start();
        if (settings.mode == runtime::Mode::HTTP)
            logInfo("Serving MCP over HTTP at http://{}:{}{}",
                    {settings.host, std::to_string(runtime->boundPort()),
                     runtime::McpRuntime::normalizedEndpoint(settings.endpoint)});
        // The SSH engine and the library's executor register shutdown hooks of their own when first
        // used; made now, before this hook, they stop after it has closed the connections (hooks run
        // in reverse order). Stopped first, they would leave the close nothing to run on.
        brenlow::nio::SshEngine::getDefaultInstance();
        common::ssh::ProtocolContext().getExecutorService();
        hook = platform::addShutdownHook("close the MCP runtime", [runtime] {
            runtime->close();
            awaitClosingConnections();
        });
        runtime->blockUntilStopped();
    } catch (...) {
        if (hook) platform::removeShutdownHook(*hook);
        runtime->close();
        throw;
    }
    runtime->close();
    if (hook) platform::removeShutdownHook(*hook);
    return 0;
}

int TolvaneMcpApplication::run(int argc, const char* const* argv) {
    if (std::optional<int> exit = parse(argc, argv)) return *exit;
    try {
        return call();
    } catch (const std::exception& e) {
        platform::writeStderr(std::string(COMMAND_NAME) + ": " + e.what() + "\n");
        return 1;
    }
}

int TolvaneMcpApplication::main(int argc, const char* const* argv) {
    // Clients of the HTTP server and the library's own connections may have gone when a write
    // reaches them; that write fails instead of ending the process.
    platform::ignoreBrokenPipe();
    // Before any other thread starts, so that they all leave the two signals to the waiting
    // thread; a stop by SIGINT or SIGTERM is this server's normal end.
    platform::installShutdownSignals(0);
    quietLibraryLogByDefault();
    int exitCode = 1;
    try {
        TolvaneMcpApplication application;
        exitCode = application.run(argc, argv);
    } catch (const std::exception& e) {
        platform::writeStderr(std::string(COMMAND_NAME) + ": " + e.what() + "\n");
    }
    awaitClosingConnections();
    // Stops the SSH engine, the executor and the log watcher before static objects go; when a
    // signal already runs them, waits for them to finish.
    platform::runShutdownHooks();
    return exitCode;
}

}  // namespace mcp::app
