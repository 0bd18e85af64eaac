#include "mcpcov/node/McpNodeRuntime.h"

#include <chrono>
#include <exception>
#include <span>
#include <utility>

#include "common/logger/ConsoleLoggingContext.h"
#include "common/logger/Log.h"
#include "common/util/Arrays.h"
#include "common/util/Utils.h"
#include "mcp/fernwick/FernwickService.h"
#include "mcp/http/HttpServer.h"
#include "mcp/toolset/ProgramStatePaths.h"
#include "mcpcov/nodeonboarding/NodeOnboardingService.h"
#include "pellix/callback/PersistentHostIdentity.h"
#include "pellix/callback/TrustedMcpTarget.h"
#include "platform/Clock.h"
#include "platform/Environment.h"
#include "platform/Errors.h"
#include "platform/Files.h"
#include "platform/Thread.h"

#ifndef TOLVANE_PELLIX_ISSUER
#error "TOLVANE_PELLIX_ISSUER names the Pellix service's origin; the build sets it"
#endif

namespace mcpcov::node {
namespace {

using common::logger::Level;
using common::util::Utils;
using mcp::runtime::Mode;

void defaultInfoLog(std::string_view message, std::initializer_list<std::string> args) {
    const std::span<const std::string> values(args.begin(), args.size());
    // A test's (or an embedder's) context for this thread takes the line; otherwise it goes to
    // standard error whatever level the library log is quiet at, since the operator needs it.
    if (common::logger::LoggerContext* context = common::logger::Log::getCurrentContext()) {
        context->log(Level::INFO, message, nullptr, values);
        return;
    }
    static common::logger::ConsoleLoggingContext console(Level::INFO);
    console.log(Level::INFO, message, nullptr, values);
}

std::span<const std::uint8_t> bytesOf(const std::string& text) noexcept {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

bool isHttpsOrigin(std::string_view origin) {
    return Utils::toLowerAscii(origin.substr(0, 8)) == "https://";
}

}  // namespace

std::string McpNodeRuntime::requireNonBlank(const std::optional<std::string>& value, std::string_view name) {
    std::optional<std::string> trimmed = blankToNull(value);
    if (!trimmed) throw platform::IllegalArgumentException(std::string(name) + " must not be blank");
    return *trimmed;
}

std::optional<std::string> McpNodeRuntime::blankToNull(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    std::string trimmed(Utils::trim(*text));
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
}

bool McpNodeRuntime::constantTimeEquals(const std::optional<std::string>& expected,
                                        const std::optional<std::string>& given) {
    if (!expected || !given) return false;
    return common::util::Arrays::constantTimeEquals(bytesOf(*expected), bytesOf(*given));
}

std::string_view McpNodeRuntime::defaultPellixIssuer() noexcept {
    return TOLVANE_PELLIX_ISSUER;
}

McpNodeRuntime::McpNodeRuntime(std::shared_ptr<mcp::fernwick::FernwickService> fernwick,
                               std::shared_ptr<mcp::support::ToolGate> gate, Mode mode,
                               const std::optional<std::string>& host, std::int32_t port,
                               const std::optional<std::string>& endpoint, bool debugRequests,
                               std::optional<callback::PellixCallbackConfiguration> callbackConfiguration,
                               const std::optional<std::string>& mcpToken, bool updateChecks,
                               const std::optional<std::filesystem::path>& onboardingStateDirectory,
                               const std::optional<std::string>& setupBaseUrl,
                               const std::optional<std::string>& pellixIssuer, bool onboarding, bool containerLocal,
                               NodeRuntimeEnvironment environment)
    : mode_(mode),
      host_(requireNonBlank(host, "host")),
      endpoint_(requireNonBlank(endpoint, "endpoint")),
      port_(port),
      onboarding_(onboarding),
      containerLocal_(containerLocal),
      environment_(std::move(environment)),
      callbackConfiguration_(std::move(callbackConfiguration)) {
    if (!fernwick) throw platform::NullPointerException("fernwick");
    effectiveGate_ = gate;
    std::optional<std::string> staticToken;
    if (onboarding_) {
        if (callbackConfiguration_)
            throw platform::IllegalArgumentException(std::string(EXPLICIT_CONFIGURATION_WITH_ONBOARDING));
        if (port_ < 1 || port_ > 65535) throw platform::IllegalArgumentException(std::string(ONBOARDING_NEEDS_PORT));
        const std::optional<std::string> baseUrl = blankToNull(setupBaseUrl);
        setupBaseUrl_ = baseUrl ? *baseUrl : std::string(DEFAULT_SETUP_BASE_URL_PREFIX) + std::to_string(port_);
        const std::string issuer = blankToNull(pellixIssuer).value_or(std::string(defaultPellixIssuer()));
        try {
            const std::filesystem::path stateDirectory =
                onboardingStateDirectory ? *onboardingStateDirectory
                                         : platform::homeDirectory() / std::string(DEFAULT_STATE_DIR_NAME);
            // It holds the setup key and the link's keys: no tool may reach it.
            mcp::toolset::ProgramStatePaths::addConfigured(stateDirectory);
            // The trimmed endpoint, the one the MCP runtime serves: a provisioned link's target is
            // checked against it at every start.
            onboardingService_ = std::make_shared<nodeonboarding::NodeOnboardingService>(
                stateDirectory, *fernwick, setupBaseUrl_, issuer, mcpToken, port_, endpoint_);
        } catch (const platform::IOException&) {
            throw platform::IllegalStateException(std::string(ONBOARDING_STATE_FAILED), std::current_exception());
        }
        sessionCookieSecure_ = isHttpsOrigin(onboardingService_->origin());
        // The service is owned here and the runtime outlives every caller of these hooks.
        onboardingService_->setCallbackStarter([this](const callback::PellixCallbackConfiguration& configuration) {
            startOnboardedCallback(configuration);
        });
        onboardingService_->setCallbackStopper([this] { stopOnboardedCallback(); });
        onboardingService_->setCallbackConnected([this] { return isCallbackConnected(); });
        effectiveGate_ = onboardingGate(gate);
        staticToken = onboardingService_->localMcpToken();
    } else {
        staticToken = blankToNull(mcpToken);
    }

    if (callbackConfiguration_) {
        oauthStateDirectory_ = callbackConfiguration_->stateDirectory() / std::string(OAUTH_STATE_DIR_NAME);
        mcp::toolset::ProgramStatePaths::addConfigured(callbackConfiguration_->stateDirectory());
        if (callbackConfiguration_->hostIdentityPath())
            mcp::toolset::ProgramStatePaths::addConfigured(*callbackConfiguration_->hostIdentityPath());
    }

    mcpRuntime_ = std::make_unique<mcp::runtime::McpRuntime>(fernwick, effectiveGate_, mode_, host.value_or(""), port_,
                                                             endpoint_, staticToken, debugRequests, std::nullopt,
                                                             oauthStateDirectory_, updateChecks);

    if (onboarding_) {
        mcpRuntime_->setHttpContextCustomizer([this](mcp::http::HttpServer& server) { installSetupHandler(server); });
        mcpRuntime_->setAdditionalBearerTokenValidator(
            [service = onboardingService_](const std::string& token) { return service->remoteTokenAccepted(token); });
        hasAdditionalCheck_ = true;
    } else if (callbackConfiguration_ && callbackConfiguration_->enabled()) {
        // A copy of the credential: the check must not follow later changes of the configuration.
        mcpRuntime_->setAdditionalBearerTokenValidator(
            [credential = callbackConfiguration_->remoteMcpBearerCredential()](const std::string& token) {
                return constantTimeEquals(credential, token);
            });
        hasAdditionalCheck_ = true;
    }
}

McpNodeRuntime::~McpNodeRuntime() {
    close();
}

void McpNodeRuntime::sleepMillis(std::int64_t millis) const {
    if (environment_.sleeper)
        environment_.sleeper(millis);
    else
        platform::Thread::sleepFor(millis);
}

void McpNodeRuntime::logInfo(std::string_view message, std::initializer_list<std::string> args) const {
    if (environment_.infoLog)
        environment_.infoLog(message, args);
    else
        defaultInfoLog(message, args);
}

std::optional<callback::PellixCallbackConfiguration> McpNodeRuntime::callbackConfiguration() const {
    std::lock_guard lock(mutex_);
    return callbackConfiguration_;
}

void McpNodeRuntime::start() {
    std::optional<callback::PellixCallbackConfiguration> explicitConfiguration = callbackConfiguration();
    validateCallbackMode(explicitConfiguration);
    mcpRuntime_->start();
    try {
        if (onboarding_) {
            std::optional<callback::PellixCallbackConfiguration> provisioned =
                onboardingService_->callbackConfiguration();
            if (provisioned) {
                std::lock_guard lock(mutex_);
                if (closed_) throw platform::IllegalStateException(std::string(RUNTIME_CLOSED));
                callbackConfiguration_ = provisioned;
                validateCallbackMode(provisioned);
                startCallback(provisioned);
                watchLink(callbackClient_.load());
            }
            logInfo(SETUP_URL_LOG, {onboardingService_->setupUrl()});
        } else {
            std::lock_guard lock(mutex_);
            if (closed_) throw platform::IllegalStateException(std::string(RUNTIME_CLOSED));
            startCallback(explicitConfiguration);
        }
    } catch (...) {
        mcpRuntime_->close();
        throw;
    }
}

void McpNodeRuntime::blockUntilStopped() {
    mcpRuntime_->blockUntilStopped();
}

void McpNodeRuntime::close() noexcept {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        closeCallbackLocked();
    }
    stopWatcher();
    // Outside the lock: the MCP runtime's close waits for the HTTP handlers, and a setup request
    // among them may be on its way to stopOnboardedCallback.
    mcpRuntime_->close();
}

void McpNodeRuntime::watchLink(const std::shared_ptr<CallbackLink>& link) {
    if (!link || !onboardingService_) return;
    std::lock_guard lock(watchMutex_);
    if (watchStop_) return;
    watched_ = link;
    if (!watcher_) {
        watcher_ = std::make_unique<platform::Thread>("node-link-watch", [this] { watchLoop(); });
        watcher_->start();
    }
    watchChanged_.notify_all();
}

void McpNodeRuntime::watchLoop() {
    std::unique_lock lock(watchMutex_);
    while (!watchStop_) {
        std::shared_ptr<CallbackLink> link = watched_.lock();
        if (!link) {
            watchChanged_.wait(lock, [this] { return watchStop_ || !watched_.expired(); });
            continue;
        }
        // The link's own lock and the state file are not touched under the watcher's lock.
        lock.unlock();
        const bool connected = link->isConnected();
        if (connected) {
            try {
                onboardingService_->completeIfReady();
            } catch (const std::exception& e) {
                // The next provisioning or restart completes it; the setup page shows the state.
                common::logger::Log::warn("Recording the completed onboarding failed: {}", e.what());
            }
        }
        lock.lock();
        if (connected) {
            if (watched_.lock() == link) watched_.reset();
            continue;
        }
        watchChanged_.wait_for(lock, std::chrono::milliseconds(CALLBACK_POLL_MILLIS), [this] { return watchStop_; });
    }
}

void McpNodeRuntime::stopWatcher() noexcept {
    std::unique_ptr<platform::Thread> watcher;
    {
        std::lock_guard lock(watchMutex_);
        watchStop_ = true;
        watcher = std::move(watcher_);
    }
    watchChanged_.notify_all();
    if (!watcher) return;
    try {
        watcher->join();
    } catch (const std::exception& e) {
        // Closing goes on; the thread has no state of its own to lose.
        common::logger::Log::debug("Joining the link watcher failed: {}", e.what());
    }
}

void McpNodeRuntime::validateCallbackMode(
    const std::optional<callback::PellixCallbackConfiguration>& configuration) const {
    if (!configuration || !configuration->enabled()) return;
    if (mode_ != Mode::HTTP) throw platform::IllegalStateException(std::string(CALLBACK_NEEDS_HTTP));
    if (!onboarding_ && host_ != "127.0.0.1")
        throw platform::IllegalStateException(std::string(CALLBACK_NEEDS_LOOPBACK));
    if (port_ < 1 || port_ > 65535) throw platform::IllegalStateException(std::string(CALLBACK_NEEDS_PORT));
    const bool hostMatches = onboarding_ || configuration->mcpEndpointHost() == host_;
    if (!hostMatches || configuration->mcpEndpointPort() != port_ || configuration->mcpEndpointPath() != endpoint_)
        throw platform::IllegalStateException(std::string(CALLBACK_TARGET_MISMATCH));
}

void McpNodeRuntime::startCallback(const std::optional<callback::PellixCallbackConfiguration>& configuration) {
    if (!configuration || !configuration->enabled()) return;
    // Through the platform layer, so that a failure is an I/O failure like every other of the link.
    platform::createDirectories(configuration->stateDirectory(), false);
    if (!configuration->hostIdentityPath()) throw platform::NullPointerException("hostIdentityPath");
    std::shared_ptr<pellix::callback::PersistentHostIdentity> identity =
        pellix::callback::PersistentHostIdentity::loadOrCreate(*configuration->hostIdentityPath());
    const std::vector<pellix::callback::TrustedMcpTarget> targets = configuration->trustedTargets(port_);
    // The proxy names the MCP port; its channels go to the link's own listener, which serves no setup pages.
    std::optional<pellix::callback::TargetRedirect> redirect;
    if (const int linkPort = linkPort_.load(); linkPort > 0 && !targets.empty())
        redirect = pellix::callback::TargetRedirect{
            targets.front(), platform::InetSocketAddress{platform::InetAddress::loopback(), linkPort}};
    std::shared_ptr<CallbackLink> link = environment_.linkFactory ? environment_.linkFactory(identity, targets)
                                                                  : embeddableCallbackLink(identity, targets, redirect);
    callbackClient_.store(link);
    try {
        link->start(configuration->nodeId().value_or(""), configuration->callbackHost().value_or(""),
                    configuration->callbackPort(), configuration->cloudPublicKey().value_or(""),
                    std::string(CALLBACK_MEMO));
    } catch (...) {
        // A link that did not start holds no session: nothing may count it as the running one.
        closeCallbackLocked();
        throw;
    }
}

void McpNodeRuntime::startOnboardedCallback(const std::optional<callback::PellixCallbackConfiguration>& configuration) {
    std::lock_guard lock(mutex_);
    if (closed_) throw platform::IllegalStateException(std::string(RUNTIME_CLOSED));
    if (std::shared_ptr<CallbackLink> link = callbackClient_.load()) {
        if (link->isConnected()) {
            if (configuration && callbackConfiguration_ &&
                callbackConfiguration_->nodeId() == configuration->nodeId() &&
                callbackConfiguration_->serviceId() == configuration->serviceId())
                return;
            throw platform::IllegalStateException(std::string(DIFFERENT_CALLBACK_ACTIVE));
        }
        closeCallbackLocked();
    }
    if (!configuration) throw platform::NullPointerException("configuration");
    callbackConfiguration_ = configuration;
    validateCallbackMode(configuration);
    startCallback(configuration);
    if (onboarding_) watchLink(callbackClient_.load());

    const platform::Clock& clock = environment_.clock ? *environment_.clock : platform::systemClock();
    const std::int64_t deadline = clock.monotonicMillis() + CALLBACK_WAIT_MILLIS;
    while (!isCallbackConnected()) {
        if (clock.monotonicMillis() >= deadline)
            throw platform::IllegalStateException(std::string(CALLBACK_NOT_AUTHENTICATED));
        sleepMillis(CALLBACK_POLL_MILLIS);
    }
}

void McpNodeRuntime::stopOnboardedCallback() {
    std::lock_guard lock(mutex_);
    closeCallbackLocked();
    callbackConfiguration_.reset();
}

bool McpNodeRuntime::isCallbackConnected() const {
    std::shared_ptr<CallbackLink> link = callbackClient_.load();
    return link && link->isConnected();
}

void McpNodeRuntime::closeCallbackLocked() noexcept {
    if (std::shared_ptr<CallbackLink> link = callbackClient_.exchange(nullptr)) link->close();
}

}  // namespace mcpcov::node
