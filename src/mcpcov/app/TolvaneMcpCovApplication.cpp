#include "mcpcov/app/TolvaneMcpCovApplication.h"

#include <CLI/CLI.hpp>
#include <exception>
#include <utility>

#include "artifactversion/ArtifactVersion.h"
#include "common/util/Utils.h"
#include "mcp/app/CommandLine.h"
#include "mcp/app/TolvaneMcpApplication.h"
#include "mcp/fernwick/AbstractDeviceStore.h"
#include "mcp/fernwick/FernwickService.h"
#include "mcpcov/covrel/CovrelMcpToolsetExtensions.h"
#include "mcpcov/covrel/CovrelService.h"
#include "mcpcov/covrel/CovrelToolGate.h"
#include "mcpcov/node/McpNodeRuntime.h"
#include "platform/Console.h"
#include "platform/Environment.h"
#include "platform/Errors.h"

namespace mcpcov::app {
namespace {

using common::util::Utils;
using mcp::runtime::Mode;

constexpr std::string_view HELP_FOOTER =
    R"help(Environment (an option given on the command line wins over its variable):
  MCP_TOKEN                   Bearer token HTTP requests must carry; when set, first-run
                              onboarding stays off unless --onboarding is given, and with
                              onboarding it becomes the node's local MCP token
  MCP_DEBUG_REQUESTS          1, true, yes or on: log MCP tool requests (--debug-requests)
  MCP_UPDATE_CHECK            0, false, disabled, no or off: no version checks
  PELLIX_ISSUER               Pellix OIDC issuer used by onboarding (--pellix-issuer)
  MCP_FERNWICK_CA_FILE        CA file trusted besides the system's, for Covrel, Pellix and
                              Fernwick
  MCP_ALLOW_INSECURE_TLS      true: let a call that asks for it accept an unverified Fernwick
                              certificate
  MCP_FERNWICK_KEYSTORE_PASSWORD
                              Password of the Fernwick and Covrel device stores' keystores
  TOLVANE_KNOWN_HOSTS         File new host keys are recorded in (default: ~/.tolvane/known_hosts)
  MCP_OAUTH_STATE_DIR         OAuth state directory where --pellix-callback-config gives none
                              (default: ~/.fernwick-mcp)
  MCP_OAUTH_TOKEN_TTL_SECONDS Lifetime of issued access tokens in seconds (default: 3600)
  MCP_TRUST_PROXY_HEADERS     true: honour X-Forwarded-Proto and X-Forwarded-Host
  MCP_SESSION_IDLE_SECONDS    An HTTP session idle this long (no request, no open stream, no
                              call running) expires; its id then gets 404 (default: 1800)
  MCP_MAX_SESSIONS            HTTP sessions kept at once; an initialize beyond them gets 503
                              (default: 2000)

Onboarding:
  when                        In HTTP mode without MCP_TOKEN, a callback configuration or a
                              --covrel/--no-covrel choice, the node starts with first-run
                              onboarding (--onboarding needs --mode http)
  setup                       It logs "Local setup URL: ..." at every start and refuses tool
                              calls until setup on that page is complete
  no token source             Without MCP_TOKEN, onboarding or a callback link, HTTP serves a
                              loopback host only
)help";

using mcp::app::addTransportOptions;
using mcp::app::configureCommand;
using mcp::app::logInfo;
using mcp::app::runServerProcess;
using mcp::app::serveUntilStopped;

void configure(CLI::App& app, TolvaneMcpCovOptions& options) {
    configureCommand(app, TolvaneMcpCovApplication::COMMAND_NAME, TolvaneMcpCovApplication::DESCRIPTION, HELP_FOOTER,
                     30, [] { return TolvaneMcpCovApplication::Version::getVersion(); });
    // 0 lets the system pick a free port where onboarding is off.
    addTransportOptions(
        app, [&options](bool http) { options.mode = http ? ModeOption::http : ModeOption::stdio; }, options.host,
        options.port, options.endpoint);
    app.add_flag("--debug-requests", options.debugRequests, "Log MCP tool requests to stderr")->disable_flag_override();
    app.add_option_function<std::string>(
           "--pellix-callback-config",
           [&options](const std::string& value) { options.pellixCallbackConfig = std::filesystem::path(value); },
           "Protected pre-provisioned Pellix callback configuration file")
        ->type_name("FILE");
    // Pairs of flags, each run as it is parsed, so that the last of a pair wins; either one counts
    // as the choice having been made. A value ("--covrel=false") is refused rather than ignored.
    app.add_flag_callback(
           "--covrel",
           [&options] {
               options.covrel = true;
               options.covrelGiven = true;
           },
           "Enable Covrel assessment (default: true)")
        ->trigger_on_parse()
        ->disable_flag_override();
    app.add_flag_callback(
           "--no-covrel",
           [&options] {
               options.covrel = false;
               options.covrelGiven = true;
           },
           "Disable Covrel assessment")
        ->trigger_on_parse()
        ->disable_flag_override();
    app.add_flag_callback(
           "--onboarding", [&options] { options.onboarding = true; },
           "Enable or disable protected first-run HTTP onboarding")
        ->trigger_on_parse()
        ->disable_flag_override();
    app.add_flag_callback(
           "--no-onboarding", [&options] { options.onboarding = false; }, "Disable protected first-run HTTP onboarding")
        ->trigger_on_parse()
        ->disable_flag_override();
    app.add_option_function<std::string>(
           "--onboarding-base-url", [&options](const std::string& value) { options.onboardingBaseUrl = value; },
           "Canonical HTTPS public setup origin, or a literal loopback HTTP origin")
        ->type_name("URL")
        ->default_str(std::string(node::McpNodeRuntime::DEFAULT_SETUP_BASE_URL_PREFIX) + "<port>");
    app.add_option_function<std::string>(
           "--onboarding-state-dir",
           [&options](const std::string& value) { options.onboardingStateDir = std::filesystem::path(value); },
           "Owner-only persistent onboarding state directory")
        ->type_name("DIR")
        ->default_str("~/" + std::string(node::McpNodeRuntime::DEFAULT_STATE_DIR_NAME));
    app.add_option_function<std::string>(
           "--pellix-issuer", [&options](const std::string& value) { options.pellixIssuer = value; },
           "Pellix OIDC issuer used by onboarding")
        ->type_name("URL")
        ->default_str(std::string(node::McpNodeRuntime::defaultPellixIssuer()));
    app.add_flag_callback(
           "--onboarding-container-local", [&options] { options.onboardingContainerLocal = true; },
           "Allow the explicit loopback setup origin through a container port forward")
        ->trigger_on_parse()
        ->disable_flag_override();
    app.add_flag_callback(
           "--no-onboarding-container-local", [&options] { options.onboardingContainerLocal = false; },
           "Do not allow a setup origin through a container port forward (default)")
        ->trigger_on_parse()
        ->disable_flag_override();
}

bool hasTokenSource(const NodeSettings& s) {
    if (s.onboarding) return true;
    if (s.mcpToken && !Utils::trim(*s.mcpToken).empty()) return true;
    return s.callbackConfiguration && s.callbackConfiguration->enabled();
}

}  // namespace

bool updateChecksEnabled(const std::optional<std::string>& text) {
    return mcp::runtime::McpRuntime::updateChecksEnabled(text);
}

std::optional<std::string> blankToNull(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    std::string trimmed(Utils::trim(*text));
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
}

std::string TolvaneMcpCovApplication::Version::getVersion() {
    return artifactversion::ArtifactVersion::getVersion(
        "*", std::string(artifactversion::ArtifactVersion::BUILD_GROUP_ID), std::string(ARTIFACT_ID));
}

TolvaneMcpCovApplication::TolvaneMcpCovApplication() : TolvaneMcpCovApplication(nullptr, nullptr, nullptr) {}

TolvaneMcpCovApplication::TolvaneMcpCovApplication(std::shared_ptr<mcp::fernwick::FernwickService> fernwick,
                                                   Environment environment, RuntimeFactory factory)
    : fernwick_(fernwick ? std::move(fernwick)
                         : std::make_shared<mcp::fernwick::FernwickService>(
                               mcp::fernwick::FernwickDeviceStore::defaultStore())),
      environment_(environment ? std::move(environment) : Environment(platform::getEnv)),
      factory_(std::move(factory)) {}

TolvaneMcpCovApplication::~TolvaneMcpCovApplication() = default;

std::optional<int> TolvaneMcpCovApplication::parse(int argc, const char* const* argv) {
    CLI::App app;
    configure(app, options_);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // Help and version are successes that CLI11 reports as exceptions; it prints them.
        if (e.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) return app.exit(e);
        platform::writeStderr(std::string(e.what()) + "\n\n" + app.help());
        return EXIT_USAGE;
    }
    return std::nullopt;
}

std::string TolvaneMcpCovApplication::help() const {
    CLI::App app;
    TolvaneMcpCovOptions scratch;
    configure(app, scratch);
    return app.help();
}

std::shared_ptr<mcp::support::ToolGate> TolvaneMcpCovApplication::createToolGate(
    mcp::fernwick::FernwickService& fernwick, bool covrel) {
    if (!covrel) return nullptr;
    return std::make_shared<covrel::CovrelToolGate>(fernwick);
}

NodeSettings TolvaneMcpCovApplication::settings() const {
    NodeSettings s;
    s.mode = options_.mode == ModeOption::http ? Mode::HTTP : Mode::STDIO;
    s.host = options_.host;
    s.port = options_.port;
    s.endpoint = options_.endpoint;
    s.debugRequests = options_.debugRequests || mcp::app::isTrue(environment_(DEBUG_REQUESTS_ENV));
    if (options_.pellixCallbackConfig)
        s.callbackConfiguration = callback::PellixCallbackConfiguration::load(*options_.pellixCallbackConfig);
    s.covrelOption = options_.covrel;
    s.covrelGiven = options_.covrelGiven;
    s.mcpToken = environment_(TOKEN_ENV);
    if (options_.onboarding) {
        s.onboarding = *options_.onboarding;
    } else {
        s.onboarding =
            s.mode == Mode::HTTP && !s.callbackConfiguration && !s.covrelGiven && !blankToNull(s.mcpToken).has_value();
    }
    if (s.onboarding && s.mode == Mode::STDIO)
        throw platform::IllegalArgumentException(std::string(ONBOARDING_NEEDS_HTTP));
    s.covrel = s.onboarding || s.covrelOption;
    s.updateChecks = updateChecksEnabled(environment_(UPDATE_CHECK_ENV));
    s.pellixIssuer = blankToNull(options_.pellixIssuer);
    if (!s.pellixIssuer) s.pellixIssuer = blankToNull(environment_(PELLIX_ISSUER_ENV));
    s.onboardingStateDir = options_.onboardingStateDir;
    s.onboardingBaseUrl = options_.onboardingBaseUrl;
    s.onboardingContainerLocal = options_.onboardingContainerLocal;
    return s;
}

std::unique_ptr<node::McpNodeRuntime> TolvaneMcpCovApplication::makeRuntime(
    const NodeSettings& s, std::shared_ptr<mcp::support::ToolGate> gate) const {
    if (factory_) return factory_(s, std::move(gate));
    return std::make_unique<node::McpNodeRuntime>(fernwick_, std::move(gate), s.mode, s.host, s.port, s.endpoint,
                                                  s.debugRequests, s.callbackConfiguration, s.mcpToken, s.updateChecks,
                                                  s.onboardingStateDir, s.onboardingBaseUrl, s.pellixIssuer,
                                                  s.onboarding, s.onboardingContainerLocal);
}

int TolvaneMcpCovApplication::call() {
    std::shared_ptr<mcp::support::ToolGate> gate = createToolGate(*fernwick_, options_.covrel);
    const NodeSettings s = settings();
    // Onboarding's gate hands the calls it lets through to a Covrel gate of its own, made fresh
    // whatever the option asked for.
    if (s.onboarding) gate = createToolGate(*fernwick_, true);
    // Without a token, an onboarding state or a callback credential anyone who reaches the port
    // could use every tool; the runtime refuses that too, but this names what the user can change.
    if (s.mode == Mode::HTTP && !hasTokenSource(s) && !mcp::runtime::McpRuntime::isLoopbackHost(s.host))
        throw platform::IllegalStateException("refusing to serve HTTP on " + s.host +
                                              " without a token: set MCP_TOKEN, pass --host 127.0.0.1, or "
                                              "use --onboarding for first-run setup");

    // Shared with the shutdown hook, which may still hold it while this thread returns.
    std::shared_ptr<node::McpNodeRuntime> runtime = makeRuntime(s, std::move(gate));
    serveUntilStopped(runtime, "close the node runtime", [&] {
        if (s.mode == Mode::HTTP)
            logInfo("Serving MCP over HTTP at {}",
                    {mcp::app::httpUrl(s.host, runtime->mcpRuntime().boundPort(),
                                       mcp::runtime::McpRuntime::normalizedEndpoint(s.endpoint))});
        else if (platform::stdinIsTerminal())
            platform::writeStderr(std::string(TERMINAL_NOTICE) + "\n");
    });
    return EXIT_OK;
}

int TolvaneMcpCovApplication::run(int argc, const char* const* argv) {
    if (std::optional<int> exit = parse(argc, argv)) return *exit;
    try {
        return call();
    } catch (const std::exception& e) {
        platform::writeStderr(std::string(COMMAND_NAME) + ": " + e.what() + "\n");
        return EXIT_FAILED;
    }
}

int TolvaneMcpCovApplication::main(int argc, const char* const* argv) {
    return runServerProcess(
        COMMAND_NAME, EXIT_OK, EXIT_FAILED,
        [] {
            covrel::CovrelService::install();
            covrel::CovrelMcpToolsetExtensions::install();
        },
        [argc, argv] {
            TolvaneMcpCovApplication application;
            return application.run(argc, argv);
        });
}

}  // namespace mcpcov::app
