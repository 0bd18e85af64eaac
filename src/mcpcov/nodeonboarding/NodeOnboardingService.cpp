#include "mcpcov/nodeonboarding/NodeOnboardingService.h"

#include <span>
#include <utility>

#include "common/logger/Log.h"
#include "common/util/Arrays.h"
#include "common/util/Utils.h"
#include "mcp/fernwick/FernwickService.h"
#include "mcpcov/covrel/CovrelService.h"
#include "mcpcov/nodeonboarding/IssuerOrigin.h"
#include "platform/Resolver.h"

namespace mcpcov::nodeonboarding {

using common::util::Arrays;
using common::util::Utils;
using platform::InetAddress;

namespace {

std::span<const std::uint8_t> utf8Bytes(std::string_view text) noexcept {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Secrets are compared as their UTF-8 bytes, in time that does not depend on where they differ.
bool secretEquals(const std::optional<std::string>& stored, const std::optional<std::string>& given) noexcept {
    if (!stored || !given) return false;
    return Arrays::constantTimeEquals(utf8Bytes(*stored), utf8Bytes(*given));
}

Json textOrEmpty(const std::optional<std::string>& text) {
    return text ? Json(*text) : Json("");
}

Json textOrNull(const std::optional<std::string>& text) {
    return text ? Json(*text) : Json(nullptr);
}

bool provisioned(const NodeOnboardingService::State& state) noexcept {
    return state.nodeId && state.serviceId && state.remoteMcpBearerCredential;
}

std::string capabilityNames(bool covrel, bool pellix) {
    if (covrel && pellix) return "Covrel and Pellix";
    if (covrel) return "Covrel";
    if (pellix) return "Pellix";
    return "none";
}

}  // namespace

NodeOnboardingService::NodeOnboardingService(const std::filesystem::path& stateDirectory,
                                             mcp::fernwick::FernwickService& fernwick, const std::string& setupBaseUrl,
                                             std::string configuredIssuer,
                                             const std::optional<std::string>& staticToken, std::int32_t mcpPort,
                                             std::string mcpEndpointPath, Options options)
    : clock_(options.clock ? *options.clock : platform::systemClock()),
      requestTimeout_(options.requestTimeout),
      configuredIssuer_(std::move(configuredIssuer)),
      mcpPort_(mcpPort),
      mcpEndpointPath_(std::move(mcpEndpointPath)) {
    store_ = std::make_unique<onboarding::OnboardingStateStore>(stateDirectory);
    covrel_ = fernwick.getExtension<covrel::CovrelService>();
    if (!covrel_) throw platform::IllegalStateException("Covrel Service extension not found");
    origin_ = canonicalOrigin(setupBaseUrl);
    redirectUri_ = origin_ + std::string(OAUTH_CALLBACK_PATH);
    if (Utils::isNotBlank(staticToken)) {
        const std::string token(Utils::trim(*staticToken));
        store_->update([&](State& state) { state.localMcpToken = token; });
    }
    // A node stopped between a ready step and its completion (or stored by a version that left
    // such a node incomplete) completes as soon as it starts again. Without a capability the
    // state is a fresh one: choosing none completes it at the choice, and nothing was chosen yet.
    const State state = store_->snapshot();
    if (!state.completed && (state.covrel || state.proxy)) completeIfReady();
}

NodeOnboardingService::~NodeOnboardingService() = default;

void NodeOnboardingService::setCallbackStarter(CallbackStarter starter) {
    std::lock_guard lock(hooksMutex_);
    starter_ = std::move(starter);
}

void NodeOnboardingService::setCallbackStopper(CallbackStopper stopper) {
    std::lock_guard lock(hooksMutex_);
    stopper_ = std::move(stopper);
}

void NodeOnboardingService::setCallbackConnected(CallbackConnected connected) {
    std::lock_guard lock(hooksMutex_);
    connected_ = std::move(connected);
}

NodeOnboardingService::CallbackStarter NodeOnboardingService::callbackStarter() const {
    std::lock_guard lock(hooksMutex_);
    return starter_;
}

NodeOnboardingService::CallbackStopper NodeOnboardingService::callbackStopper() const {
    std::lock_guard lock(hooksMutex_);
    return stopper_;
}

bool NodeOnboardingService::callbackConnected() const {
    CallbackConnected connected;
    {
        std::lock_guard lock(hooksMutex_);
        connected = connected_;
    }
    return connected && connected();
}

std::int64_t NodeOnboardingService::nowSeconds() const {
    return clock_.currentTimeMillis() / 1000;
}

bool NodeOnboardingService::claim(const std::optional<std::string>& setupKey) {
    if (!setupKey) return false;
    const State state = store_->snapshot();
    if (!secretEquals(state.setupKey, setupKey)) return false;
    store_->update([](State& s) { s.claimed = true; });
    return true;
}

void NodeOnboardingService::selectCapabilities(bool covrelChosen, bool pellixChosen) {
    std::lock_guard lock(mutex_);
    const State state = store_->snapshot();
    if (state.proxy && !pellixChosen) {
        // Called under the service lock on purpose: a provisioning waiting for the lock must not
        // start the link again between this stop and the choice being recorded.
        if (CallbackStopper stop = callbackStopper()) stop();
    }
    const bool enrolled = covrelEnrolled(state);
    store_->update([&](State& s) {
        s.covrel = covrelChosen;
        s.proxy = pellixChosen;
        s.lastError.reset();
        // A choice whose capabilities are all ready completes at once, as a restart or a poll
        // would: otherwise nothing would ever complete it again.
        State effective = s;
        effective.covrelReady = enrolled;
        s.completed = readyToComplete(effective);
    });
    if (state.completed && (state.covrel != covrelChosen || state.proxy != pellixChosen)) {
        std::string dropped;
        if (state.covrel && !covrelChosen) dropped = "Covrel";
        if (state.proxy && !pellixChosen) dropped += dropped.empty() ? "Pellix" : " and Pellix";
        common::logger::Log::warn("Capabilities of the completed node changed from {} to {}; dropped: {}",
                                  capabilityNames(state.covrel, state.proxy),
                                  capabilityNames(covrelChosen, pellixChosen), dropped.empty() ? "none" : dropped);
    }
}

bool NodeOnboardingService::readyToComplete(const State& state) {
    return (!state.covrel || state.covrelReady) && (!state.proxy || provisioned(state));
}

bool NodeOnboardingService::covrelEnrolled(const State& state) {
    // The device store is the truth: a device removed there (covrel_deregister) is no enrolment.
    return state.covrelReady && state.covrelServer && covrel_->store().hasRegistration(*state.covrelServer);
}

void NodeOnboardingService::completeIfReady() {
    const State state = store_->snapshot();
    State effective = state;
    effective.covrelReady = covrelEnrolled(state);
    if (!readyToComplete(effective)) return;
    // A failure recorded on the way (a link that did not authenticate in time, a refused poll)
    // has passed once every chosen capability is ready and, with Pellix, the link is up.
    const bool errorPassed = state.lastError && (!state.completed || !state.proxy || callbackConnected());
    if (state.completed && !errorPassed) return;
    store_->update([&](State& s) {
        s.completed = true;
        if (errorPassed) s.lastError.reset();
    });
}

Json NodeOnboardingService::status() {
    // No service lock: a sign-in or provisioning holds it across remote calls for up to 20 s a
    // request, and the page must see the stored state meanwhile.
    const State state = store_->snapshot();
    const bool proxyProvisioned = provisioned(state);
    const bool proxyReady = proxyProvisioned && callbackConnected();
    const Json covrel = covrelStatusOf(state);

    Json document = Json::object();
    document["completed"] = state.completed;
    document["capabilities"] = Json{{"internalDeployment", true}, {"covrel", state.covrel}, {"pellix", state.proxy}};
    document["covrel"] = Json{{"ready", covrel["ready"]},
                              {"server", textOrEmpty(state.covrelServer)},
                              {"verificationUri", covrel["verificationUri"]},
                              {"userCode", covrel["userCode"]}};
    document["proxy"] = Json{{"ready", proxyReady},
                             {"provisioned", proxyProvisioned},
                             {"issuer", textOrEmpty(state.issuer)},
                             {"authenticated", state.accessToken.has_value()},
                             {"workspaceId", textOrEmpty(state.workspaceId)},
                             {"workspaceName", textOrEmpty(state.workspaceName)},
                             {"nodeName", textOrNull(state.nodeName)},
                             {"serviceName", textOrNull(state.serviceName)}};
    document["defaultIssuer"] = configuredIssuer_;
    document["error"] = textOrEmpty(state.lastError);
    return document;
}

std::optional<callback::PellixCallbackConfiguration> NodeOnboardingService::callbackConfiguration() {
    std::lock_guard lock(mutex_);
    const State state = store_->snapshot();
    if (!state.proxy || !state.nodeId) return std::nullopt;
    return callback::PellixCallbackConfiguration::provisioned(state, store_->directory(), mcpPort_, mcpEndpointPath_);
}

bool NodeOnboardingService::remoteTokenAccepted(const std::optional<std::string>& token) {
    const State state = store_->snapshot();
    if (!state.proxy || !state.completed) return false;
    if (!callbackConnected()) return false;
    if (!provisioned(state) || !token) return false;
    return secretEquals(state.remoteMcpBearerCredential, token);
}

Json NodeOnboardingService::localConnection() {
    const State state = store_->snapshot();
    if (!state.completed) throw platform::IllegalStateException("Setup is not complete");
    Json connection = Json::object();
    connection["url"] = origin_ + mcpEndpointPath_;
    connection["bearerToken"] = store_->localMcpToken();
    return connection;
}

std::string NodeOnboardingService::setupUrl() {
    const State state = store_->snapshot();
    return origin_ + "/setup#" + state.setupKey.value_or("");
}

std::string NodeOnboardingService::localMcpToken() {
    return store_->localMcpToken();
}

NodeOnboardingService::GateState NodeOnboardingService::gateState() {
    const State state = store_->snapshot();
    return GateState{state.completed, state.covrel};
}

std::string NodeOnboardingService::canonicalOrigin(const std::string& setupBaseUrl) {
    const Uri uri = Uri::parse(setupBaseUrl);
    if (uri.userInfo() || uri.query() || uri.fragment() || (!uri.path().empty() && uri.path() != "/") || !uri.host() ||
        uri.host()->empty())
        throw platform::IllegalArgumentException("Onboarding base URL must be a canonical origin");
    const std::string scheme = Utils::toLowerAscii(uri.scheme().value_or(""));
    const bool https = scheme == "https";
    if (!https && !(scheme == "http" && isLiteralLoopbackHost(*uri.host())))
        throw platform::IllegalArgumentException("Onboarding base URL requires HTTPS or loopback HTTP");
    // Written as browsers write the Origin header, which the setup handler compares it with: an
    // origin spelled otherwise ("HTTPS://Node", ":443") would refuse every setup request.
    // Appended piece by piece, as in IssuerOrigin: "literal" + a temporary trips g++ 12's
    // -Wrestrict false positive in optimised builds.
    std::string origin = scheme;
    origin += "://";
    origin += IssuerOrigin::canonicalHost(*uri.host());
    if (uri.port() >= 0 && uri.port() != (https ? 443 : 80)) {
        origin += ':';
        origin += std::to_string(uri.port());
    }
    return origin;
}

std::int32_t NodeOnboardingService::effectivePort(const Uri& uri) {
    if (uri.port() >= 0) return uri.port();
    return Utils::toLowerAscii(uri.scheme().value_or("")) == "https" ? 443 : 80;
}

bool NodeOnboardingService::isLoopbackPeer(std::string_view address) {
    const auto parsed = InetAddress::parseLiteral(Utils::trim(address));
    return parsed && (*parsed == InetAddress::loopback(InetAddress::Family::IPv4) ||
                      *parsed == InetAddress::loopback(InetAddress::Family::IPv6));
}

bool NodeOnboardingService::isLiteralLoopbackHost(std::string_view uriHost) {
    const bool bracketed = uriHost.size() >= 2 && uriHost.front() == '[' && uriHost.back() == ']';
    const auto parsed = InetAddress::parseLiteral(uriHost);
    if (!parsed) return false;
    // In a URI an IPv6 literal is bracketed and an IPv4 one is not; "[::ffff:127.0.0.1]" names
    // an IPv6 host that browsers write otherwise, so only the two plain spellings count.
    if (bracketed) return parsed->family() == InetAddress::Family::IPv6 && parsed->isLoopbackAddress();
    return parsed->family() == InetAddress::Family::IPv4 && *parsed == InetAddress::loopback();
}

}  // namespace mcpcov::nodeonboarding
