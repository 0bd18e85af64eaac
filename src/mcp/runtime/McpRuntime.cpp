#include "mcp/runtime/McpRuntime.h"

#include <httplib.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <exception>
#include <span>
#include <utility>

#include "artifactversion/ArtifactVersion.h"
#include "common/logger/Log.h"
#include "common/util/Utils.h"
#include "mcp/fernwick/FernwickService.h"
#include "mcp/framework/McpServer.h"
#include "mcp/framework/StdioTransport.h"
#include "mcp/framework/StreamableHttpTransport.h"
#include "mcp/oauth/FormOAuthAuthorizationProvider.h"
#include "mcp/oauth/McpOAuthHandler.h"
#include "mcp/runtime/BearerTokenFilter.h"
#include "mcp/support/HandleRegistry.h"
#include "mcp/support/ToolGate.h"
#include "mcp/support/UpdateService.h"
#include "mcp/toolset/McpToolset.h"
#include "platform/Console.h"
#include "platform/Environment.h"
#include "platform/Errors.h"
#include "platform/ListeningSocket.h"
#include "platform/Thread.h"

namespace mcp::runtime {
namespace {

using common::logger::Log;
using common::util::Utils;

// How long start waits for the serving thread to take the listening socket before it lets a
// close find a server that is not yet running.
constexpr std::int64_t LISTEN_WAIT_SLICE_MILLIS = 1;

std::span<const std::uint8_t> bytesOf(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string textOf(const common::util::SecretBytes& secret) {
    return std::string(reinterpret_cast<const char*>(secret.data()), secret.size());
}

// The transport answers at the endpoint and every path below it; the filter guards the same.
bool underEndpoint(const std::string& path, const std::string& endpoint) {
    return path == endpoint || (path.size() > endpoint.size() && path.compare(0, endpoint.size(), endpoint) == 0 &&
                                path[endpoint.size()] == '/');
}

bool isLoopbackIpv4(std::string_view host) {
    std::array<int, 4> parts{};
    std::size_t at = 0;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) {
            if (at >= host.size() || host[at] != '.') return false;
            ++at;
        }
        std::size_t end = at;
        while (end < host.size() && host[end] >= '0' && host[end] <= '9' && end - at < 3)
            ++end;
        if (end == at) return false;
        std::from_chars(host.data() + at, host.data() + end, parts[i]);
        if (parts[i] > 255) return false;
        at = end;
    }
    return at == host.size() && parts[0] == 127;
}

}  // namespace

std::string_view modeName(Mode mode) noexcept {
    return mode == Mode::STDIO ? "STDIO" : "HTTP";
}

McpRuntime::McpRuntime(std::shared_ptr<fernwick::FernwickService> fernwickService,
                       std::shared_ptr<support::ToolGate> gate, Mode mode, std::string bindHost, std::int32_t port,
                       std::optional<std::string> endpoint, std::optional<std::string> mcpToken, bool requestTracing,
                       std::optional<std::string> oauthIssuer, std::optional<std::filesystem::path> oauthStateDirectory,
                       bool updateChecks)
    : registry_(std::make_unique<support::HandleRegistry>()),
      fernwick_(fernwickService ? std::move(fernwickService) : throw platform::NullPointerException("fernwickService")),
      gate_(gate ? std::move(gate) : std::make_shared<support::DumbToolGate>()),
      mode_(mode),
      bindHost_(std::move(bindHost)),
      port_(port),
      endpoint_(std::move(endpoint)),
      requestTracing_(requestTracing),
      oauthIssuer_(std::move(oauthIssuer)),
      oauthStateDirectory_(oauthStateDirectory ? std::move(*oauthStateDirectory) : defaultOAuthStateDirectory()),
      version_(artifactversion::ArtifactVersion::getVersion("*", "com.orvessa", "tolvane-ssh-mcp")),
      updates_(std::make_unique<support::UpdateService>(version_, oauthStateDirectory_)),
      updateChecks_(updateChecks) {
    if (mcpToken) {
        std::string_view trimmed = Utils::trim(*mcpToken);
        if (!trimmed.empty()) mcpToken_.emplace(common::util::SecretBytes::copyOf(bytesOf(trimmed)));
        OPENSSL_cleanse(mcpToken->data(), mcpToken->size());
    }
    // The consent form asks for the static token, so the authorisation server exists exactly
    // when the token does.
    if (mcpToken_) {
        std::string password = textOf(*mcpToken_);
        authorizationProvider_ = std::make_shared<oauth::FormOAuthAuthorizationProvider>(password);
        OPENSSL_cleanse(password.data(), password.size());
    }
}

McpRuntime::~McpRuntime() {
    close();
}

void McpRuntime::ensureNotStarted() const {
    if (started_) throw platform::IllegalStateException(std::string(STARTED_TEXT));
}

void McpRuntime::setHttpContextCustomizer(HttpContextCustomizer customizer) {
    std::lock_guard lock(mutex_);
    ensureNotStarted();
    httpContextCustomizer_ = std::move(customizer);
}

void McpRuntime::setAdditionalBearerTokenValidator(BearerTokenValidator validator) {
    std::lock_guard lock(mutex_);
    ensureNotStarted();
    additionalValidator_ = std::move(validator);
}

void McpRuntime::start() {
    std::lock_guard lock(mutex_);
    ensureNotStarted();
    // Kept even when a later step fails: a failed start is not retried on the same object.
    started_ = true;
    if (closeState_.load() != 0) throw platform::IllegalStateException("McpRuntime is closed");
    if (mode_ == Mode::HTTP && !mcpToken_ && !additionalValidator_ && !isLoopbackHost(bindHost_))
        throw platform::IllegalStateException("Refusing to serve HTTP on non-loopback host " + bindHost_ +
                                              " without a token source: set MCP_TOKEN (or bind to 127.0.0.1)");
    updates_->start(updateChecks_);
    // A client that goes away mid-answer must cost its stream, not the process.
    platform::ignoreBrokenPipe();
    if (mode_ == Mode::STDIO) {
        startStdio();
    } else {
        startHttp();
    }
}

std::unique_ptr<framework::McpServer> McpRuntime::buildServer() {
    auto server = std::make_unique<framework::McpServer>(
        framework::Implementation{std::string(SERVER_NAME), updates_->currentVersion()}, std::string(INSTRUCTIONS));
    toolset::McpToolset::registerTools(*server, *registry_, *gate_, *fernwick_, *updates_, requestTracing_,
                                       mode_ == Mode::STDIO);
    return server;
}

void McpRuntime::startStdio() {
    mcpServer_ = buildServer();
    // close ends the session by reporting the end of input, the transport's own way to stop.
    auto reader = [this](std::span<char> buffer, std::int64_t timeoutMillis) -> std::optional<std::size_t> {
        if (stdioClosing_.load()) return 0;
        std::optional<std::size_t> read = platform::readStdin(buffer, timeoutMillis);
        return stdioClosing_.load() ? std::optional<std::size_t>(0) : read;
    };
    stdioTransport_ = std::make_unique<framework::StdioTransport>(*mcpServer_, MAX_MESSAGE_BYTES, std::move(reader),
                                                                  platform::tryWriteStdout);
    servingThread_ = std::make_unique<platform::Thread>("mcp-stdio", [this] {
        try {
            stdioTransport_->run();
        } catch (const std::exception& e) {
            Log::warn("MCP standard input failed", e);
        }
        markStopped();
    });
    servingThread_->start();
}

void McpRuntime::startHttp() {
    const std::string endpoint = normalizedEndpoint(endpoint_);
    mcpServer_ = buildServer();
    framework::StreamableHttpSettings settings;
    settings.endpoint = endpoint;
    settings.keepAliveMillis = KEEP_ALIVE_MILLIS;
    settings.sessionIdleTimeoutMillis = SESSION_IDLE_TIMEOUT_MILLIS;
    settings.maxRequestBytes = MAX_MESSAGE_BYTES;
    settings.requestTimeoutMillis = REQUEST_TIMEOUT_MILLIS;
    httpTransport_ = std::make_unique<framework::StreamableHttpTransport>(*mcpServer_, settings);
    http_ = std::make_unique<httplib::Server>();
    // The server's own default shares the port with any other listener on it (SO_REUSEPORT), so a
    // port in use would not fail the start.
    http_->set_socket_options([](socket_t socket) {
        if (!platform::prepareListeningSocket(socket)) Log::warn("SO_REUSEADDR could not be set on the MCP HTTP port");
    });

    if (authorizationProvider_) {
        oauthHandler_ = std::make_unique<oauth::McpOAuthHandler>(endpoint, oauthIssuer_, authorizationProvider_,
                                                                 oauthStateDirectory_);
        oauthHandler_->mount(*http_);
    }
    if (mcpToken_ || oauthHandler_ || additionalValidator_) {
        std::optional<BearerTokenFilter::OAuthServer> oauth;
        if (const oauth::McpOAuthHandler* handler = oauthHandler_.get()) {
            oauth = BearerTokenFilter::OAuthServer{
                [handler](const std::optional<std::string>& token) { return handler->acceptsAccessToken(token); },
                [handler](const httplib::Request& request) { return handler->protectedResourceMetadataUrl(request); }};
        }
        filter_ = std::make_unique<BearerTokenFilter>(
            mcpToken_ ? std::optional<std::string>(textOf(*mcpToken_)) : std::nullopt, oauth, additionalValidator_);
    }
    httpTransport_->mount(*http_);
    if (httpContextCustomizer_) httpContextCustomizer_(*http_);
    // Installed after the customiser, so that nothing it sets can take the endpoint's guard away.
    if (filter_) {
        http_->set_pre_routing_handler(
            [filter = filter_.get(), endpoint](const httplib::Request& request, httplib::Response& response) {
                if (!underEndpoint(request.path, endpoint) || filter->doFilter(request, response))
                    return httplib::Server::HandlerResponse::Unhandled;
                return httplib::Server::HandlerResponse::Handled;
            });
    }

    int port = port_;
    platform::clearLastSocketError();
    if (port == 0) {
        port = http_->bind_to_any_port(bindHost_);
    } else if (!http_->bind_to_port(bindHost_, port)) {
        port = -1;
    }
    if (port <= 0) {
        // The HTTP server reports only that it failed; the OS's reason tells a port in use apart.
        const std::string reason = platform::lastSocketError();
        throw platform::IOException("cannot listen on " + bindHost_ + ":" + std::to_string(port_) +
                                    (reason.empty() ? "" : ": " + reason));
    }
    boundPort_.store(port);
    servingThread_ = std::make_unique<platform::Thread>("mcp-http-server", [this] {
        if (!http_->listen_after_bind())
            Log::warn("The MCP HTTP server stopped listening on port {}", boundPort_.load());
        markStopped();
    });
    servingThread_->start();
    // A stop that comes before the server runs would be lost, so start returns only once it runs.
    while (!http_->is_running() && !stopped_.load())
        platform::Thread::sleepFor(LISTEN_WAIT_SLICE_MILLIS);
}

void McpRuntime::blockUntilStopped() {
    stopped_.wait(false);
}

void McpRuntime::markStopped() noexcept {
    stopped_.store(true);
    stopped_.notify_all();
}

void McpRuntime::close() noexcept {
    try {
        registry_->close();
    } catch (const std::exception& e) {
        // Shutdown goes on to the servers whatever a handle did on its way out.
        Log::debug("Closing the MCP handles failed: {}", e.what());
    }
    updates_->close();
    int expected = 0;
    if (closeState_.compare_exchange_strong(expected, 1)) {
        closeOnce();
        closeState_.store(2);
        closeState_.notify_all();
    } else {
        closeState_.wait(1);
    }
    markStopped();
}

void McpRuntime::closeOnce() noexcept {
    // Open streams hold HTTP workers until the transport ends them, so it goes before the server.
    try {
        if (httpTransport_) httpTransport_->close();
    } catch (const std::exception& e) {
        // The HTTP server is still to be stopped.
        Log::debug("Closing the MCP HTTP transport failed: {}", e.what());
    }
    stdioClosing_.store(true);
    if (http_) http_->stop();
    if (servingThread_) {
        try {
            servingThread_->join();
        } catch (const std::exception& e) {
            // Nothing else waits on the thread; the process's end takes it.
            Log::debug("Joining the MCP serving thread failed: {}", e.what());
        }
    }
}

bool McpRuntime::updateChecksEnabled(const std::optional<std::string>& text) {
    if (!text) return true;
    std::string value = Utils::toLowerAscii(Utils::trim(*text));
    for (std::string_view off : {"0", "false", "disabled", "no", "off"})
        if (value == off) return false;
    return true;
}

std::string McpRuntime::normalizedEndpoint(const std::optional<std::string>& endpoint) {
    if (!endpoint || Utils::trim(*endpoint).empty()) return std::string(DEFAULT_ENDPOINT);
    if (endpoint->front() == '/') return *endpoint;
    return "/" + *endpoint;
}

std::filesystem::path McpRuntime::defaultOAuthStateDirectory() {
    if (std::optional<std::string> configured = platform::getEnv(OAUTH_STATE_DIR_ENV)) {
        std::string_view trimmed = Utils::trim(*configured);
        if (!trimmed.empty()) return std::filesystem::path(std::string(trimmed));
    }
    return platform::homeDirectory() / DEFAULT_STATE_DIR_NAME;
}

bool McpRuntime::isLoopbackHost(std::string_view host) {
    return Utils::toLowerAscii(host) == "localhost" || host == "::1" || host == "[::1]" || isLoopbackIpv4(host);
}

}  // namespace mcp::runtime
