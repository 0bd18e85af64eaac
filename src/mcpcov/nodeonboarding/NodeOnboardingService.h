#pragma once
// The node's first-run onboarding: one object per process, built by the node runtime when
// onboarding is on, used by the setup web handler, the onboarding tool gate and the runtime. It
// owns the encrypted onboarding state (OnboardingStateStore) and is the only code that changes it:
// the setup session claim, the capability choice, the progress and its completion, the status
// document the setup page reads, the Pellix sign-in and provisioning, and the Covrel enrolment.
// Every value it keeps about onboarding lives in the store, so a new service on the same state
// directory resumes where the last one stopped (the same setup key, the same progress).
//
// Locks: the service lock (`mutex_`) is re-entrant and serialises selectCapabilities,
// callbackConfiguration, the sign-in's callback, the provisioning and the Covrel enrolment; a
// Covrel poll holds it for up to about 5 seconds, a Pellix request for up to 20. startProxy, status, claim,
// completeIfReady, remoteTokenAccepted, localConnection, setupUrl, localMcpToken, gateState and
// covrelStatus take no service lock: each works on one snapshot, and each change is one store
// update, which the store serialises under its own lock. Lock order: service lock -> store lock.
// The hooks are guarded by a leaf lock of their own and are called with it released.
//
// Threads: any (the HTTP server's request threads, the runtime's start-up thread).
// Failures: platform::IllegalArgumentException for bad input, IllegalStateException for an
// operation in the wrong state or a refusal or malformed answer of a service, IOException for
// network and file failures (time-outs included); callers report only the message. The setup
// page learns of device-flow and sign-in outcomes through the state's `lastError`.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/oauth/Uri.h"
#include "mcpcov/callback/PellixCallbackConfiguration.h"
#include "mcpcov/onboarding/OnboardingStateStore.h"
#include "platform/Clock.h"
#include "platform/Errors.h"

namespace mcp::fernwick {
class FernwickService;
}
namespace mcpcov::covrel {
class CovrelService;
class CovrelToolGate;
}  // namespace mcpcov::covrel

namespace mcpcov::nodeonboarding {

class OnboardingToolGate;

using Json = nlohmann::ordered_json;

// Seams for tests of NodeOnboardingService; the defaults are the real ones.
struct NodeOnboardingOptions {
    static constexpr std::int64_t REQUEST_TIMEOUT_MILLIS = 20'000;
    // Epoch seconds for the sign-in's lifetimes and token expiries; null: the system clock.
    const platform::Clock* clock = nullptr;
    // The time limit of each Pellix request (20 seconds unless a test shortens it).
    std::chrono::milliseconds requestTimeout{REQUEST_TIMEOUT_MILLIS};
};

class NodeOnboardingService {
public:
    using State = onboarding::OnboardingStateStore::State;
    using Uri = mcp::oauth::Uri;

    // The time limit of every Pellix request, and the HTTP client's connect time-out.
    static constexpr std::int64_t REQUEST_TIMEOUT_MILLIS = NodeOnboardingOptions::REQUEST_TIMEOUT_MILLIS;
    // How long after startProxy the OAuth callback is accepted.
    static constexpr std::int64_t PENDING_OAUTH_LIFETIME_SECONDS = 600;
    static constexpr std::string_view OAUTH_CALLBACK_PATH = "/setup/oauth/callback";

    // The fixed settings of the Covrel enrolment.
    static constexpr std::string_view COVREL_CLIENT_ID = "tolvane-ssh-mcp-cov";
    static constexpr std::string_view COVREL_SCOPE = "commands:assess";
    static constexpr std::string_view COVREL_DEVICE_NAME = "Tolvane SSH MCP";
    static constexpr std::int32_t COVREL_POLL_INTERVAL_SECONDS = 1;
    static constexpr std::int32_t COVREL_MAX_WAIT_SECONDS = 5;

    // Starts the Pellix callback link with a provisioned configuration; its failures (the link
    // did not come up in time) propagate to the provisioning.
    using CallbackStarter = std::function<void(const callback::PellixCallbackConfiguration&)>;
    // Stops the callback link the starter started; must not throw.
    using CallbackStopper = std::function<void()>;
    // Whether the callback link is connected now. Called while the service lock may be held: it
    // must not wait for the service.
    using CallbackConnected = std::function<bool()>;

    // What the onboarding gate needs of one tool call, read from one snapshot, so that the
    // boundary decision, the verification and the completion report of one call agree.
    struct GateState {
        bool completed = false;
        bool covrel = false;
        bool operator==(const GateState&) const = default;
    };

    using Options = NodeOnboardingOptions;

    // An I/O failure for a Pellix answer outside 200 to 299: "Pellix request failed with HTTP "
    // and the status. The body is never put into the message.
    class HttpFailure : public platform::IOException {
    public:
        explicit HttpFailure(std::int32_t statusCode);
        std::int32_t statusCode() const noexcept { return statusCode_; }

    private:
        std::int32_t statusCode_;
    };

    // The endpoints an issuer's discovery document names (all on the issuer's origin).
    struct Discovery {
        std::string authorizationEndpoint;
        Uri tokenEndpoint;
        Uri jwksEndpoint;
        bool operator==(const Discovery& other) const {
            return authorizationEndpoint == other.authorizationEndpoint && tokenEndpoint == other.tokenEndpoint &&
                   jwksEndpoint == other.jwksEndpoint;
        }
    };

    // In this order: creates the state store for `stateDirectory` (a fresh state gets its random
    // setup key and local MCP token), finds the CovrelService among the Fernwick service's
    // extensions (IllegalStateException "Covrel Service extension not found"), takes the
    // canonical origin of `setupBaseUrl` (its refusals, see canonicalOrigin), and, when
    // `staticToken` holds more than white space, stores it trimmed as the local MCP token.
    // `fernwick` only has to live through the constructor.
    NodeOnboardingService(const std::filesystem::path& stateDirectory, mcp::fernwick::FernwickService& fernwick,
                          const std::string& setupBaseUrl, std::string configuredIssuer,
                          const std::optional<std::string>& staticToken, std::int32_t mcpPort,
                          std::string mcpEndpointPath, Options options = {});
    ~NodeOnboardingService();
    NodeOnboardingService(const NodeOnboardingService&) = delete;
    NodeOnboardingService& operator=(const NodeOnboardingService&) = delete;

    // Hooks, set by the node runtime right after construction; an empty function clears one.
    // Until setCallbackConnected is called the link counts as not connected.
    void setCallbackStarter(CallbackStarter starter);
    void setCallbackStopper(CallbackStopper stopper);
    void setCallbackConnected(CallbackConnected connected);

    // ---- Setup session, capabilities and progress ----

    // True when `setupKey` equals the stored setup key (UTF-8 bytes, constant time); then
    // `claimed` is recorded. The key stays valid: it may claim again, also after a restart.
    // Never fails on bad input.
    bool claim(const std::optional<std::string>& setupKey);
    // Records the choice and clears `lastError`; `completed` follows the readiness rule at once
    // (so no capability, or capabilities already ready, complete onboarding; any other choice
    // clears it until the rule holds again). Dropping Pellix stops the callback link (through the
    // stopper). A change on a completed node is logged at WARN with what it dropped. Nothing else
    // of the state is reset.
    void selectCapabilities(bool covrelChosen, bool pellixChosen);
    // Sets `completed` when the readiness rule holds (the Covrel part read from the device store);
    // never clears it. Completing clears `lastError`, and so does a ready Pellix node whose link is
    // up: the failure it records has passed. The node runtime also calls it when the callback link
    // comes up, so a link that authenticates after provisioning stopped waiting for it still
    // completes onboarding; the constructor calls it too, so a restart completes a ready node.
    void completeIfReady();
    // (covrel false or covrelReady) and (proxy false or nodeId, serviceId and the remote bearer
    // credential all present). The link being connected is not part of it.
    static bool readyToComplete(const State& state);
    // The status document, members in order: "completed", "capabilities", "covrel", "proxy",
    // "defaultIssuer", "error". Carries no token, key or secret. Read from the stored state
    // without the service lock, so it answers at once while a long step runs.
    Json status();
    // The provisioned callback configuration, or none unless Pellix is chosen and a node is
    // provisioned; IllegalStateException "Proxy onboarding is not fully provisioned" from
    // PellixCallbackConfiguration::provisioned passes through.
    std::optional<callback::PellixCallbackConfiguration> callbackConfiguration();
    // Whether a remote MCP request may use `token`: Pellix chosen, onboarding complete, the link
    // connected, provisioned, and the token equal to the stored remote bearer credential (UTF-8
    // bytes, constant time). Never fails on bad input; costs one snapshot and no I/O.
    bool remoteTokenAccepted(const std::optional<std::string>& token);
    // {"url": origin + MCP endpoint path, "bearerToken": local MCP token}; IllegalStateException
    // "Setup is not complete" before completion. The answer holds a secret: never log it.
    Json localConnection();
    // origin + "/setup#" + the setup key. The key rides in the fragment, so a browser never sends
    // it in a request line.
    std::string setupUrl();
    std::string localMcpToken();
    // The completion and Covrel flags of one fresh snapshot: what the onboarding gate reads,
    // once per tool call.
    GateState gateState();
    // The onboarding gate around the Covrel gate (null: none). Defined beside the gate, in
    // OnboardingToolGate.cpp.
    std::shared_ptr<OnboardingToolGate> gated(std::shared_ptr<covrel::CovrelToolGate> covrelGate);

    // The setup base URL's origin: scheme, host and port, never ending with "/". Refuses
    // (IllegalArgumentException) user information, a query, a fragment, a path other than "" or
    // "/", no host ("Onboarding base URL must be a canonical origin"), and any scheme other than
    // https or http on the literal loopback addresses 127.0.0.1 and [::1] ("Onboarding base URL
    // requires HTTPS or loopback HTTP"). The origin is written as a browser writes its Origin
    // header: scheme and host in lower case, an IP literal in its canonical form, the scheme's
    // default port left out.
    static std::string canonicalOrigin(const std::string& setupBaseUrl);
    // The URI's explicit port, else 443 for "https" (any case), else 80.
    static std::int32_t effectivePort(const Uri& uri);
    // Whether a peer address (as the HTTP server reports it, IPv6 with or without brackets) is
    // the loopback address 127.0.0.1 or ::1, compared as parsed addresses (so "::ffff:127.0.0.1"
    // is 127.0.0.1); text that is no address literal is not.
    static bool isLoopbackPeer(std::string_view address);
    // Whether a URI's host (an IPv6 literal in brackets) is the literal loopback address
    // 127.0.0.1 or [::1], compared as parsed addresses; no name (such as localhost) counts.
    static bool isLiteralLoopbackHost(std::string_view uriHost);

    // ---- Covrel enrolment ----

    // Validates `server` with the issuer rule (validateIssuer), starts a device authorisation
    // there (CovrelService::registerDevice, not waiting) and stores the pending authorisation;
    // returns covrelStatus. Failures of the device authorisation pass through and change nothing.
    Json startCovrel(const std::string& server);
    // Polls the pending authorisation for up to about 5 seconds and stores its outcome (a refused
    // or expired approval lands in `lastError`); completes onboarding as the readiness rule says.
    // IllegalStateException "Covrel enrolment has not started" without a pending authorisation.
    Json pollCovrel();
    // {"ready", "verificationUri", "userCode", "deviceCode"}, empty texts for null values.
    Json covrelStatus();

    // ---- Pellix sign-in ----

    // Signs in against the configured issuer; returns the authorisation URL for the browser.
    std::string startProxy(const std::string& setupSessionId);
    std::string startProxy(const std::string& issuer, const std::string& setupSessionId);
    // Checks the browser's return against the pending sign-in, redeems the code, validates the ID
    // token and stores the tokens; returns the manageable workspaces.
    std::vector<Json> handleOAuthCallback(const std::optional<std::string>& state,
                                          const std::optional<std::string>& code,
                                          const std::optional<std::string>& error, const std::string& setupSessionId);
    // Refreshes the access token; `snapshot` is the state the caller worked with (another
    // refresh since then fails with "Refresh token changed; repeat the operation").
    void refresh(const State& snapshot);
    // One bounded JSON exchange: at most `timeLimit` overall, at most 262,144 body bytes, no
    // redirects; HttpFailure for a status outside 200 to 299.
    Json jsonRequestWithin(const Uri& uri, const std::string& method, const std::map<std::string, std::string>& headers,
                           const std::optional<std::string>& body, std::chrono::milliseconds timeLimit);
    Json tokenRequest(const Uri& tokenEndpoint, const std::string& clientId, const std::string& clientSecret,
                      const std::string& grantType, const std::map<std::string, std::string>& parameters);
    Discovery discover(const Uri& issuer);
    // The normalised issuer; "Issuer must be a canonical origin", "Issuer requires HTTPS; HTTP is
    // limited to literal loopback".
    static Uri validateIssuer(const std::string& issuer);
    // The endpoint when it is on the issuer's origin; "OIDC endpoint escaped the configured issuer".
    static Uri sameOrigin(const Uri& issuer, const std::string& endpoint);
    void validateIdToken(const std::string& idToken, const Discovery& discovery, const std::string& clientId,
                         const std::string& nonce, const std::string& issuer);
    // The member's text, or IllegalStateException "Pellix response is missing " + member.
    static std::string required(const Json& object, const std::string& member);
    static const Json& requiredNode(const Json& object, const std::string& member);

    // ---- Pellix provisioning and management requests ----

    // An authorised request to the signed-in issuer, refreshed before expiry and once after a 401.
    Json managementRequest(const std::string& method, const std::string& path, const std::optional<Json>& body);
    // Entries {"id", "name", "role", "canManage": true} of the workspaces the sign-in may manage.
    std::vector<Json> workspaces();
    void provisionForSignedInWorkspace(const std::optional<std::string>& serviceName,
                                       const std::optional<std::string>& description);
    void provisionProxy(const std::string& workspaceId, const std::string& nodeName, const std::string& serviceName,
                        const std::optional<std::string>& description);
    Json createOrRecover(const std::string& createPath, const std::string& recoverPath, const Json& body,
                         const std::optional<std::string>& existingId);
    // Form-URL encoding with "+" written "%20", so "/" and " " never change the path's segments.
    static std::string encodePath(std::string_view text);

    // ---- Fields ----

    onboarding::OnboardingStateStore& store() noexcept { return *store_; }
    const std::string& origin() const noexcept { return origin_; }
    // origin + "/setup/oauth/callback".
    const std::string& redirectUri() const noexcept { return redirectUri_; }
    const std::string& configuredIssuer() const noexcept { return configuredIssuer_; }
    std::int32_t mcpPort() const noexcept { return mcpPort_; }
    const std::string& mcpEndpointPath() const noexcept { return mcpEndpointPath_; }

private:
    // The epoch second now, by the service's clock.
    std::int64_t nowSeconds() const;
    CallbackStarter callbackStarter() const;
    CallbackStopper callbackStopper() const;
    bool callbackConnected() const;
    // The Covrel status map of `state`; "ready" follows the device store (covrelEnrolled), and
    // the code of an enrolment whose device was removed since is no longer shown.
    Json covrelStatusOf(const State& state);
    // covrelReady, and the device store still holds the enrolled server's key and credentials.
    bool covrelEnrolled(const State& state);
    // provisionProxy, with the name of the workspace when the caller chose it from the list (kept
    // beside its id for the status document; none keeps a stored name only for the same id).
    void provisionProxyIn(const std::string& workspaceId, const std::optional<std::string>& workspaceName,
                          const std::string& nodeName, const std::string& serviceName,
                          const std::optional<std::string>& description);
    // Records a failed sign-in or provisioning step in `lastError`, the only way the setup page
    // learns its text; never fails.
    void recordFailure(const std::exception& failure) noexcept;

    const platform::Clock& clock_;
    const std::chrono::milliseconds requestTimeout_;
    std::unique_ptr<onboarding::OnboardingStateStore> store_;
    std::shared_ptr<covrel::CovrelService> covrel_;
    std::string origin_;
    std::string redirectUri_;
    const std::string configuredIssuer_;
    const std::int32_t mcpPort_;
    const std::string mcpEndpointPath_;

    // The service lock; re-entrant because the sign-in lists workspaces and the management
    // requests refresh while they hold it.
    mutable std::recursive_mutex mutex_;

    // A leaf lock: the hooks are copied under it and called without it.
    mutable std::mutex hooksMutex_;
    CallbackStarter starter_;
    CallbackStopper stopper_;
    CallbackConnected connected_;
};

}  // namespace mcpcov::nodeonboarding
