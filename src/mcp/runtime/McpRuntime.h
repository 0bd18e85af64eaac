#pragma once
// The embeddable MCP server: it owns the handle registry, the update check, the MCP server with
// the whole tool set and its transport, and in HTTP mode the HTTP server with the OAuth server
// (when a static token is configured) and the bearer-token filter in front of the endpoint. The
// base application and the node runtime create it, start it, block on it and close it.
//
// Threads: start and the two embedding hooks hold the runtime's lock. close and
// blockUntilStopped take none: close may run on a shutdown thread while another thread waits in
// blockUntilStopped, and concurrent closes wait for the first to finish. Requests are served by
// the HTTP server's I/O threads and handler pool or on the stdio thread ("mcp-stdio"); tool calls
// run on the MCP sessions' pools.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/util/SecretBytes.h"

namespace mcp::http {
class HttpServer;
}
namespace platform {
class Thread;
}
namespace mcp::fernwick {
class FernwickService;
}
namespace mcp::framework {
class McpServer;
class StdioTransport;
class StreamableHttpTransport;
}  // namespace mcp::framework
namespace mcp::oauth {
class McpOAuthHandler;
class OAuthAuthorizationProvider;
}  // namespace mcp::oauth
namespace mcp::support {
class HandleRegistry;
class ToolGate;
class UpdateService;
}  // namespace mcp::support

namespace mcp::runtime {

class BearerTokenFilter;

enum class Mode { STDIO, HTTP };

// "STDIO" or "HTTP".
std::string_view modeName(Mode mode) noexcept;

class McpRuntime {
public:
    static constexpr std::string_view SERVER_NAME = "tolvane-mcp";
    static constexpr std::string_view INSTRUCTIONS =
        "Tolvane Brenlow MCP server. Use handle-based tools for SSH, stateless ssh_exec commands, interactive "
        "shells, local sockets, SFTP, tunnels, and SCP workflows.";
    static constexpr std::string_view STARTED_TEXT = "McpRuntime embedding configuration cannot be changed after start";
    static constexpr std::string_view DEFAULT_ENDPOINT = "/mcp";
    static constexpr std::string_view OAUTH_STATE_DIR_ENV = "MCP_OAUTH_STATE_DIR";
    static constexpr std::string_view DEFAULT_STATE_DIR_NAME = ".fernwick-mcp";
    static constexpr std::size_t MAX_MESSAGE_BYTES = 16'777'216;
    static constexpr std::int64_t KEEP_ALIVE_MILLIS = 15'000;
    static constexpr std::int64_t SESSION_IDLE_TIMEOUT_MILLIS = 1'800'000;
    // HTTP sessions kept at once; an initialize beyond them is refused with 503.
    static constexpr std::size_t MAX_SESSIONS = 2000;
    // What replaces those two in HTTP mode: whole seconds, and a count, each above 0.
    static constexpr std::string_view SESSION_IDLE_SECONDS_ENV = "MCP_SESSION_IDLE_SECONDS";
    static constexpr std::string_view MAX_SESSIONS_ENV = "MCP_MAX_SESSIONS";
    static constexpr std::int64_t REQUEST_TIMEOUT_MILLIS = 60'000;

    // Called with the HTTP server before it listens, after the runtime's own routes are added; it
    // may add routes of its own. The server's filter is the runtime's (the bearer filter).
    using HttpContextCustomizer = std::function<void(http::HttpServer& server)>;
    // Asked about bearer tokens that neither the static token nor the OAuth server accepted; called
    // on HTTP worker threads, many at once.
    using BearerTokenValidator = std::function<bool(const std::string& token)>;

    // Reads the environment (MCP_OAUTH_STATE_DIR when no state directory is given) and the version
    // lookup; touches no file and no network. A null gate means every call is allowed. The MCP
    // token is trimmed of blanks and control characters; what is left empty counts as none.
    // `port` 0 binds a free port (see boundPort).
    McpRuntime(std::shared_ptr<fernwick::FernwickService> fernwickService, std::shared_ptr<support::ToolGate> gate,
               Mode mode, std::string bindHost, std::int32_t port, std::optional<std::string> endpoint,
               std::optional<std::string> mcpToken, bool requestTracing, std::optional<std::string> oauthIssuer,
               std::optional<std::filesystem::path> oauthStateDirectory, bool updateChecks);
    // Closes the runtime.
    virtual ~McpRuntime();
    McpRuntime(const McpRuntime&) = delete;
    McpRuntime& operator=(const McpRuntime&) = delete;

    // Starts serving, at most once: a second call throws platform::IllegalStateException
    // STARTED_TEXT. In HTTP mode with no token source (no MCP token, no validator) a host that is
    // not a loopback address is refused with platform::IllegalStateException before anything
    // starts. Every other failure (tool registration, the OAuth server's construction, binding the
    // port) propagates; what was built stays for close, and the runtime cannot be started again.
    void start();
    // Returns once the runtime has stopped serving: in HTTP mode when the HTTP server has stopped,
    // in stdio mode when standard input has ended, and in any mode once close has run.
    void blockUntilStopped();
    // Closes, in order, every handle in the registry, the update check, the MCP transport and the
    // HTTP server. Safe in any state, again, and from another thread while blockUntilStopped
    // waits; never throws. A close that finds another running waits for it to finish.
    virtual void close() noexcept;

    // Embedding hooks, only before start (then they throw platform::IllegalStateException
    // STARTED_TEXT); a later call replaces an earlier one, an empty function clears it.
    void setHttpContextCustomizer(HttpContextCustomizer customizer);
    void setAdditionalBearerTokenValidator(BearerTokenValidator validator);

    // The update-check flag a configuration text stands for: on unless the trimmed, lower-cased
    // text is "0", "false", "disabled", "no" or "off".
    static bool updateChecksEnabled(const std::optional<std::string>& text);
    // "/mcp" for an absent or blank endpoint; otherwise the endpoint with a leading "/" ensured.
    static std::string normalizedEndpoint(const std::optional<std::string>& endpoint);
    // MCP_OAUTH_STATE_DIR trimmed when it is set and not blank, else ~/.fernwick-mcp.
    static std::filesystem::path defaultOAuthStateDirectory();
    // True for "localhost", an IPv4 address in 127.0.0.0/8 and "::1" (bracketed or not).
    static bool isLoopbackHost(std::string_view host);

    Mode mode() const noexcept { return mode_; }
    const std::filesystem::path& oauthStateDirectory() const noexcept { return oauthStateDirectory_; }
    support::HandleRegistry& registry() noexcept { return *registry_; }
    support::UpdateService& updateService() noexcept { return *updates_; }
    // The port the HTTP server listens on once started (the chosen one when 0 was given), else 0.
    int boundPort() const noexcept { return boundPort_.load(); }

private:
    void ensureNotStarted() const;
    void startStdio();
    void startHttp();
    std::unique_ptr<framework::McpServer> buildServer();
    void markStopped() noexcept;
    void closeOnce() noexcept;

    const std::unique_ptr<support::HandleRegistry> registry_;
    const std::shared_ptr<fernwick::FernwickService> fernwick_;
    const std::shared_ptr<support::ToolGate> gate_;
    const Mode mode_;
    const std::string bindHost_;
    const std::int32_t port_;
    const std::optional<std::string> endpoint_;
    std::optional<common::util::SecretBytes> mcpToken_;
    const bool requestTracing_;
    const std::optional<std::string> oauthIssuer_;
    std::shared_ptr<oauth::OAuthAuthorizationProvider> authorizationProvider_;
    const std::filesystem::path oauthStateDirectory_;
    const std::string version_;
    const std::unique_ptr<support::UpdateService> updates_;
    const bool updateChecks_;

    // Guards the hooks and the started mark; start holds it throughout.
    mutable std::mutex mutex_;
    HttpContextCustomizer httpContextCustomizer_;
    BearerTokenValidator additionalValidator_;
    bool started_ = false;

    // Built by start. Declared so that what serves is destroyed before what it serves with.
    std::unique_ptr<framework::McpServer> mcpServer_;
    std::unique_ptr<oauth::McpOAuthHandler> oauthHandler_;
    std::unique_ptr<BearerTokenFilter> filter_;
    std::unique_ptr<http::HttpServer> http_;
    std::unique_ptr<framework::StreamableHttpTransport> httpTransport_;
    std::unique_ptr<framework::StdioTransport> stdioTransport_;
    std::unique_ptr<platform::Thread> servingThread_;
    std::atomic<int> boundPort_{0};
    // The HTTP server's listeners, given to the tools' self-dial check while they serve.
    std::vector<int> listeningPorts_;

    // Set once nothing serves any more (the serving thread ended, or close ran); waited on.
    std::atomic<bool> stopped_{false};
    // Tells the stdio transport's reader to report the end of input.
    std::atomic<bool> stdioClosing_{false};
    // 0 before the first close, 1 while it runs, 2 once it has finished.
    std::atomic<int> closeState_{0};
};

}  // namespace mcp::runtime
