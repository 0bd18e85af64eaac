#pragma once
// The edition's runtime around the MCP runtime: it decides the MCP runtime's static bearer token,
// OAuth state directory, extra bearer-token check and HTTP-context hook; with first-run onboarding
// on it owns the onboarding service, puts the onboarding gate in front of the given gate and serves
// the setup pages; and it starts, replaces and stops the callback link to the proxy, from an
// explicit configuration or from the one onboarding provisions.
//
// Threads: start runs once, on the thread that made the runtime. The runtime's lock serialises
// startOnboardedCallback (which keeps it while it waits for the link, up to CALLBACK_WAIT_MILLIS),
// stopOnboardedCallback and the link's part of close; a close that arrives during that wait waits
// for it. close closes the MCP runtime after releasing the lock, and no link starts after close.
// isCallbackConnected and the bearer-token checks take no lock: they run on HTTP request threads
// and inside the onboarding service, and read the link as last published by any thread.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/runtime/McpRuntime.h"
#include "mcp/support/ToolGate.h"
#include "mcpcov/callback/PellixCallbackConfiguration.h"
#include "pellix/callback/TargetRedirect.h"

namespace mcp::fernwick {
class FernwickService;
}
namespace mcp::http {
class HttpServer;
}
namespace platform {
class Clock;
class Thread;
}  // namespace platform
namespace pellix::callback {
class PersistentHostIdentity;
class TrustedMcpTarget;
}  // namespace pellix::callback
namespace mcpcov::nodeonboarding {
class NodeOnboardingService;
}
namespace mcpcov::setup {
class NodeOnboardingServlet;
}

namespace mcpcov::node {

// One running callback link, as the runtime drives it: the embeddable callback client, or a
// stand-in of a test's.
class CallbackLink {
public:
    virtual ~CallbackLink() = default;
    // The embeddable client's start: the node id as registration id, where to dial, the cloud's
    // key and the memo. Once.
    virtual void start(const std::string& registrationId, const std::string& serverHost, std::int32_t serverPort,
                       const std::string& authorizedCloudPublicKey, const std::string& memo) = 0;
    // Stops the link; safe to repeat, never throws.
    virtual void close() noexcept = 0;
    // The proxy has authenticated on a connection that is up now. Any thread.
    virtual bool isConnected() const = 0;
};

// Makes the link for a host identity and the local endpoints the proxy may reach.
using CallbackLinkFactory =
    std::function<std::shared_ptr<CallbackLink>(std::shared_ptr<pellix::callback::PersistentHostIdentity> identity,
                                                const std::vector<pellix::callback::TrustedMcpTarget>& trustedTargets)>;

// The embeddable callback client behind CallbackLink; `redirect` sends the channels to one
// target to another local address.
std::shared_ptr<CallbackLink> embeddableCallbackLink(
    std::shared_ptr<pellix::callback::PersistentHostIdentity> identity,
    const std::vector<pellix::callback::TrustedMcpTarget>& targets,
    const std::optional<pellix::callback::TargetRedirect>& redirect = std::nullopt);

// Sleeps between the polls of a provisioned link; may throw platform::InterruptedException.
using Sleeper = std::function<void(std::int64_t millis)>;
// Writes one operator-facing line at INFO: `message` with "{}" for each argument in order.
using InfoLog = std::function<void(std::string_view message, std::initializer_list<std::string> args)>;

// What tests replace in a node runtime; each empty member keeps its default: the system clock, a
// real sleep, the calling thread's log context when it has one, else standard error at INFO
// whatever the library log's level is (the setup address must reach the operator), and the
// embeddable callback client.
struct NodeRuntimeEnvironment {
    const platform::Clock* clock = nullptr;
    Sleeper sleeper;
    InfoLog infoLog;
    CallbackLinkFactory linkFactory;
};

class McpNodeRuntime {
public:
    static constexpr std::string_view DEFAULT_SETUP_BASE_URL_PREFIX = "http://127.0.0.1:";
    static constexpr std::string_view DEFAULT_STATE_DIR_NAME = ".tolvane-ssh-mcp-cov";
    static constexpr std::string_view OAUTH_STATE_DIR_NAME = "oauth-state";
    static constexpr std::string_view CALLBACK_MEMO = "tolvane-ssh-mcp-cov";
    static constexpr std::string_view SESSION_COOKIE_NAME = "TOLVANE_NODE_SETUP";
    static constexpr std::string_view SESSION_COOKIE_PATH = "/setup";
    static constexpr std::int64_t CALLBACK_WAIT_MILLIS = 20'000;
    static constexpr std::int64_t CALLBACK_POLL_MILLIS = 100;
    // The log line that hands the operator the setup address (its one placeholder is the URL).
    static constexpr std::string_view SETUP_URL_LOG = "Local setup URL: {}";

    static constexpr std::string_view EXPLICIT_CONFIGURATION_WITH_ONBOARDING =
        "Explicit Pellix callback configuration cannot enable onboarding";
    static constexpr std::string_view ONBOARDING_NEEDS_PORT =
        "First-run onboarding requires an explicit valid HTTP port";
    static constexpr std::string_view ONBOARDING_STATE_FAILED = "Unable to initialise protected onboarding state";
    static constexpr std::string_view CALLBACK_NEEDS_HTTP = "Pellix callback forwarding requires HTTP runtime mode";
    static constexpr std::string_view CALLBACK_NEEDS_LOOPBACK = "Pellix callback forwarding requires --host 127.0.0.1";
    static constexpr std::string_view CALLBACK_NEEDS_PORT =
        "Pellix callback forwarding requires an explicit valid HTTP port";
    static constexpr std::string_view CALLBACK_TARGET_MISMATCH =
        "Pellix callback target does not match the provisioned MCP endpoint";
    static constexpr std::string_view DIFFERENT_CALLBACK_ACTIVE = "A different Pellix callback is already active";
    static constexpr std::string_view CALLBACK_NOT_AUTHENTICATED =
        "Pellix callback did not authenticate before onboarding timeout";
    static constexpr std::string_view RUNTIME_CLOSED = "Node runtime is closed";

    // The arguments in the order the command has them. A null gate allows every call (the
    // onboarding gate still refuses until onboarding is complete). Throws
    // platform::IllegalArgumentException "host must not be blank", "endpoint must not be blank",
    // EXPLICIT_CONFIGURATION_WITH_ONBOARDING or ONBOARDING_NEEDS_PORT, and
    // platform::IllegalStateException ONBOARDING_STATE_FAILED (carrying the I/O failure) when the
    // onboarding state cannot be opened; other failures of the onboarding service pass unchanged.
    McpNodeRuntime(std::shared_ptr<mcp::fernwick::FernwickService> fernwick,
                   std::shared_ptr<mcp::support::ToolGate> gate, mcp::runtime::Mode mode,
                   const std::optional<std::string>& host, std::int32_t port,
                   const std::optional<std::string>& endpoint, bool debugRequests,
                   std::optional<callback::PellixCallbackConfiguration> callbackConfiguration,
                   const std::optional<std::string>& mcpToken, bool updateChecks,
                   const std::optional<std::filesystem::path>& onboardingStateDirectory,
                   const std::optional<std::string>& setupBaseUrl, const std::optional<std::string>& pellixIssuer,
                   bool onboarding, bool containerLocal, NodeRuntimeEnvironment environment = {});
    // Closes the runtime.
    ~McpNodeRuntime();
    McpNodeRuntime(const McpNodeRuntime&) = delete;
    McpNodeRuntime& operator=(const McpNodeRuntime&) = delete;

    // Checks the explicit callback configuration (one of the four CALLBACK_ texts, as
    // platform::IllegalStateException, before anything runs), starts the MCP runtime, then the
    // callback link (explicit, or the one the onboarding state provisions) and, with onboarding,
    // logs SETUP_URL_LOG. A failure after the MCP runtime started closes it again and propagates.
    void start();
    // McpRuntime::blockUntilStopped.
    void blockUntilStopped();
    // Stops the callback link and closes the MCP runtime. Safe to repeat; never throws. Any thread.
    void close() noexcept;

    // The onboarding service's callback starter: starts a link for a provisioned configuration and
    // waits until the proxy has authenticated. Returns at once when a connected link already serves
    // the same node and service; throws platform::IllegalStateException DIFFERENT_CALLBACK_ACTIVE
    // when a connected link serves another, platform::NullPointerException "configuration" for
    // none, the CALLBACK_ check texts, the link's start failure, and
    // platform::IllegalStateException CALLBACK_NOT_AUTHENTICATED after CALLBACK_WAIT_MILLIS (the
    // link then keeps trying). Any thread; holds the runtime's lock throughout.
    void startOnboardedCallback(const std::optional<callback::PellixCallbackConfiguration>& configuration);
    // The onboarding service's callback stopper: closes the link and forgets the configuration.
    void stopOnboardedCallback();
    // A link exists and has an authenticated session. Any thread, no lock.
    bool isCallbackConnected() const;

    mcp::runtime::McpRuntime& mcpRuntime() noexcept { return *mcpRuntime_; }
    // Present exactly when onboarding is on.
    nodeonboarding::NodeOnboardingService* onboardingService() noexcept { return onboardingService_.get(); }
    // The gate the MCP runtime was given: the onboarding gate around the given one, or the given.
    const std::shared_ptr<mcp::support::ToolGate>& effectiveGate() const noexcept { return effectiveGate_; }
    // The configuration of the link: the explicit one, or the provisioned one while it runs.
    std::optional<callback::PellixCallbackConfiguration> callbackConfiguration() const;
    // With onboarding: the origin the setup pages are served under, and whether the session cookie
    // is Secure (exactly when that origin is https).
    const std::string& setupBaseUrl() const noexcept { return setupBaseUrl_; }
    bool sessionCookieSecure() const noexcept { return sessionCookieSecure_; }
    // The OAuth state directory handed to the MCP runtime; none for its default.
    const std::optional<std::filesystem::path>& oauthStateDirectory() const noexcept { return oauthStateDirectory_; }
    // Whether the MCP runtime got an extra bearer-token check.
    bool hasAdditionalBearerTokenCheck() const noexcept { return hasAdditionalCheck_; }

    // The value trimmed; platform::IllegalArgumentException `name` + " must not be blank" when it is
    // absent or blank.
    static std::string requireNonBlank(const std::optional<std::string>& value, std::string_view name);
    // None for an absent or blank text, the trimmed text otherwise.
    static std::optional<std::string> blankToNull(const std::optional<std::string>& text);
    // False when either is absent; otherwise whether the UTF-8 bytes are equal, in time that does
    // not depend on where they first differ.
    static bool constantTimeEquals(const std::optional<std::string>& expected, const std::optional<std::string>& given);
    // The default Pellix issuer: the origin of the Pellix service, a build setting.
    static std::string_view defaultPellixIssuer() noexcept;

private:
    // The onboarding gate around the given (Covrel) gate, and the setup pages on the HTTP server.
    std::shared_ptr<mcp::support::ToolGate> onboardingGate(const std::shared_ptr<mcp::support::ToolGate>& gate);
    void installSetupHandler(mcp::http::HttpServer& server);
    void sleepMillis(std::int64_t millis) const;
    void logInfo(std::string_view message, std::initializer_list<std::string> args) const;
    // Each under the runtime's lock (or before any other thread can reach the runtime).
    void validateCallbackMode(const std::optional<callback::PellixCallbackConfiguration>& configuration) const;
    void startCallback(const std::optional<callback::PellixCallbackConfiguration>& configuration);
    void closeCallbackLocked() noexcept;
    // Onboarding completes once a provisioned link authenticates, also when that happens after
    // startOnboardedCallback stopped waiting or after a restart: the watcher tells the service.
    void watchLink(const std::shared_ptr<CallbackLink>& link);
    void watchLoop();
    void stopWatcher() noexcept;

    const mcp::runtime::Mode mode_;
    const std::string host_;
    const std::string endpoint_;
    const std::int32_t port_;
    const bool onboarding_;
    const bool containerLocal_;
    const NodeRuntimeEnvironment environment_;
    std::string setupBaseUrl_;
    bool sessionCookieSecure_ = false;
    std::optional<std::filesystem::path> oauthStateDirectory_;
    bool hasAdditionalCheck_ = false;
    // The gate and the servlet use the service: it is made first and destroyed last.
    std::shared_ptr<nodeonboarding::NodeOnboardingService> onboardingService_;
    std::shared_ptr<mcp::support::ToolGate> effectiveGate_;
    // Serves the setup pages; declared before the MCP runtime, whose HTTP server uses it, so that
    // it outlives that server.
    std::shared_ptr<setup::NodeOnboardingServlet> servlet_;
    // With onboarding, the port of the HTTP server's second listener (127.0.0.1), where the
    // link's channels arrive: it serves what the first serves except the setup pages. 0 without.
    std::atomic<int> linkPort_{0};
    std::unique_ptr<mcp::runtime::McpRuntime> mcpRuntime_;

    // Serialises the link's start and stop with close, and guards callbackConfiguration_.
    mutable std::mutex mutex_;
    std::optional<callback::PellixCallbackConfiguration> callbackConfiguration_;
    // Set by the first close: no link starts after it.
    bool closed_ = false;
    // Published by the lock's holder; read by anyone without it.
    std::atomic<std::shared_ptr<CallbackLink>> callbackClient_;

    // The link watcher's state, under its own leaf lock (taken after the runtime's): the link it
    // waits for (none once it has seen it connected, or once the link is dropped) and its thread,
    // "node-link-watch", which ends with close.
    std::mutex watchMutex_;
    std::condition_variable watchChanged_;
    std::weak_ptr<CallbackLink> watched_;
    bool watchStop_ = false;
    std::unique_ptr<platform::Thread> watcher_;
};

}  // namespace mcpcov::node
