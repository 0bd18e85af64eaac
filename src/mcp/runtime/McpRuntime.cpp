/*
 * Assembles the MCP server from its parts, runs it over standard input and output or over HTTP,
 * and takes it down again. Construction only stores settings and secrets; start checks them and
 * then wires up exactly one of the two transports, and it works once per object. Setters and start
 * share a mutex, while close coordinates through an atomic state so that repeated or simultaneous
 * calls are allowed. The stopped flag links the two ends: the standard-input thread or close sets
 * it, and blockUntilStopped waits on it.
 */
#include "mcp/runtime/McpRuntime.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <exception>
#include <span>
#include <utility>
#include <vector>

#include "artifactversion/ArtifactVersion.h"
#include "common/logger/Log.h"
#include "common/util/Utils.h"
#include "fernwick/lib/FernwickHttpClient.h"
#include "mcp/fernwick/FernwickService.h"
#include "mcp/framework/McpServer.h"
#include "mcp/framework/StdioTransport.h"
#include "mcp/framework/StreamableHttpTransport.h"
#include "mcp/http/HttpServer.h"
#include "mcp/oauth/FormOAuthAuthorizationProvider.h"
#include "mcp/oauth/McpOAuthHandler.h"
#include "mcp/runtime/BearerTokenFilter.h"
#include "mcp/support/HandleRegistry.h"
#include "mcp/support/ToolGate.h"
#include "mcp/support/UpdateService.h"
#include "mcp/toolset/McpToolset.h"
#include "mcp/toolset/ProgramEndpoints.h"
#include "mcp/toolset/ProgramStatePaths.h"
#include "platform/Console.h"
#include "platform/Environment.h"
#include "platform/Errors.h"
#include "platform/Thread.h"

namespace mcp::runtime {
namespace {

using common::logger::Log;
using common::util::Utils;

std::span<const std::uint8_t> bytesOf(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The result is a plain copy outside SecretBytes and has to be wiped after use: the constructor
// cleanses its own, and BearerTokenFilter cleanses the one it receives.
std::string textOf(const common::util::SecretBytes& secret) {
    return std::string(reinterpret_cast<const char*>(secret.data()), secret.size());
}

// The transport answers at the endpoint and every path below it; the filter guards the same.
bool underEndpoint(const std::string& path, const std::string& endpoint) {
    // The character after the prefix must be a slash, so with the endpoint "/mcp" the path
    // "/mcp/x" is guarded and "/mcpx" is not.
    return path == endpoint || (path.size() > endpoint.size() && path.compare(0, endpoint.size(), endpoint) == 0 &&
                                path[endpoint.size()] == '/');
}

// A positive whole number from the environment variable, at most `maximum`; `fallback` when the
// variable is unset or blank. platform::IllegalArgumentException names the variable otherwise.
std::int64_t positiveFromEnvironment(std::string_view variable, std::int64_t fallback, std::int64_t maximum,
                                     std::string_view what) {
    std::optional<std::string> text = platform::getEnv(variable);
    if (!text) return fallback;
    std::string_view trimmed = Utils::trim(*text);
    if (trimmed.empty()) return fallback;
    std::int64_t value = 0;
    // The whole text has to be consumed, so "30s" is refused, and so is "+5", since from_chars
    // takes no plus sign. A number too large for 64 bits comes back as an error rather than a
    // wrapped value.
    auto [end, error] = std::from_chars(trimmed.data(), trimmed.data() + trimmed.size(), value);
    if (error != std::errc() || end != trimmed.data() + trimmed.size() || value <= 0 || value > maximum)
        throw platform::IllegalArgumentException(std::string(variable) + " must be a " + std::string(what) +
                                                 " from 1 to " + std::to_string(maximum) + ": " + std::string(trimmed));
    return value;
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
        // A part has at most three digits. In "1270.0.0.1" the fourth digit stands where a dot is
        // expected, and the address is refused.
        while (end < host.size() && host[end] >= '0' && host[end] <= '9' && end - at < 3)
            ++end;
        if (end == at) return false;
        std::from_chars(host.data() + at, host.data() + end, parts[i]);
        if (parts[i] > 255) return false;
        at = end;
    }
    // The whole of 127.x.x.x is loopback, not just 127.0.0.1. Trailing text such as a port makes
    // the answer false.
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
      version_(artifactversion::ArtifactVersion::getVersion(
          "*", std::string(artifactversion::ArtifactVersion::BUILD_GROUP_ID),
          std::string(artifactversion::ArtifactVersion::BUILD_ARTIFACT_ID))),
      updates_(std::make_unique<support::UpdateService>(version_, oauthStateDirectory_)),
      updateChecks_(updateChecks) {
    // Tools refuse the state directory this program was given, wherever it is.
    toolset::ProgramStatePaths::addConfigured(oauthStateDirectory_);
    if (mcpToken) {
        std::string_view trimmed = Utils::trim(*mcpToken);
        // A blank token counts as no token at all. The trimmed view points into mcpToken, so the
        // copy has to be made before the wipe below.
        if (!trimmed.empty()) mcpToken_.emplace(common::util::SecretBytes::copyOf(bytesOf(trimmed)));
        OPENSSL_cleanse(mcpToken->data(), mcpToken->size());
    }
    // The consent form asks for the static token, so the authorisation server exists exactly
    // when the token does.
    if (mcpToken_) {
        // The provider takes its password as ordinary text, so a short-lived copy is made and
        // wiped as soon as the provider has been built.
        std::string password = textOf(*mcpToken_);
        authorizationProvider_ = std::make_shared<oauth::FormOAuthAuthorizationProvider>(password);
        OPENSSL_cleanse(password.data(), password.size());
    }
}

McpRuntime::~McpRuntime() {
    close();
}

void McpRuntime::ensureNotStarted() const {
    // Reads started_ without locking; setters and start call it with mutex_ already held.
    if (started_) throw platform::IllegalStateException(std::string(STARTED_TEXT));
}

void McpRuntime::setHttpContextCustomizer(HttpContextCustomizer customizer) {
    // The lock makes a setter finish before start reads the value or fail after it; a change
    // during startup is not possible.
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
    // A runtime closed before it was started cannot be started afterwards, since close never
    // resets its state to 0.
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
    // The tools are handed objects this runtime holds, and the last argument tells them whether
    // they are served over standard input and output.
    toolset::McpToolset::registerTools(*server, *registry_, *gate_, *fernwick_, *updates_, requestTracing_,
                                       mode_ == Mode::STDIO);
    return server;
}

void McpRuntime::startStdio() {
    mcpServer_ = buildServer();
    // close ends the session by reporting the end of input, the transport's own way to stop.
    auto reader = [this](std::span<char> buffer, std::int64_t timeoutMillis) -> std::optional<std::size_t> {
        // The flag is tested before and after the read, because close may set it while the read is
        // waiting. Input that arrives during shutdown is then dropped in favour of the end of
        // input.
        if (stdioClosing_.load()) return 0;
        std::optional<std::size_t> read = platform::readStdin(buffer, timeoutMillis);
        return stdioClosing_.load() ? std::optional<std::size_t>(0) : read;
    };
    stdioTransport_ = std::make_unique<framework::StdioTransport>(*mcpServer_, MAX_MESSAGE_BYTES, std::move(reader),
                                                                  platform::tryWriteStdout);
    // Running the transport on its own thread lets start return. The thread uses this object's
    // members, so closeOnce joins it before they are destroyed.
    servingThread_ = std::make_unique<platform::Thread>("mcp-stdio", [this] {
        try {
            stdioTransport_->run();
        } catch (const std::exception& e) {
            Log::warn("MCP standard input failed", e);
        }
        // Reached after a normal end of input and after a logged failure alike, so
        // blockUntilStopped returns in both cases.
        markStopped();
    });
    servingThread_->start();
}

void McpRuntime::startHttp() {
    // Normalised once and then given to the transport, the OAuth handler and the filter, which
    // must agree on the same path.
    const std::string endpoint = normalizedEndpoint(endpoint_);
    mcpServer_ = buildServer();
    // The idle timeout is configured in seconds but kept in milliseconds. Its upper limit of
    // 31,536,000 seconds becomes 31,536,000,000, which needs the 64-bit type.
    framework::StreamableHttpSettings settings;
    settings.endpoint = endpoint;
    settings.keepAliveMillis = KEEP_ALIVE_MILLIS;
    // A year of seconds, or a million sessions, is more than any deployment means.
    settings.sessionIdleTimeoutMillis =
        positiveFromEnvironment(SESSION_IDLE_SECONDS_ENV, SESSION_IDLE_TIMEOUT_MILLIS / 1000, 31'536'000,
                                "number of seconds") *
        1000;
    settings.maxSessions = static_cast<std::size_t>(
        positiveFromEnvironment(MAX_SESSIONS_ENV, static_cast<std::int64_t>(MAX_SESSIONS), 1'000'000, "number"));
    settings.maxRequestBytes = MAX_MESSAGE_BYTES;
    settings.requestTimeoutMillis = REQUEST_TIMEOUT_MILLIS;
    httpTransport_ = std::make_unique<framework::StreamableHttpTransport>(*mcpServer_, settings);
    http::HttpServerSettings serverSettings;
    serverSettings.maxBodyBytes = MAX_MESSAGE_BYTES;
    http_ = std::make_unique<http::HttpServer>(serverSettings);

    if (authorizationProvider_) {
        // Exists only when there is a consent provider, and so only with a static token; a
        // validator alone brings no OAuth pages.
        oauthHandler_ = std::make_unique<oauth::McpOAuthHandler>(endpoint, oauthIssuer_, authorizationProvider_,
                                                                 oauthStateDirectory_);
        oauthHandler_->mount(*http_);
    }
    // When all three are absent no filter is installed and requests go straight to the transport,
    // which start permits only on a loopback host.
    if (mcpToken_ || oauthHandler_ || additionalValidator_) {
        std::optional<BearerTokenFilter::OAuthServer> oauth;
        // The two callbacks keep a plain pointer, so oauthHandler_ must stay alive for as long as
        // the filter can be called.
        if (const oauth::McpOAuthHandler* handler = oauthHandler_.get()) {
            oauth = BearerTokenFilter::OAuthServer{
                [handler](const std::optional<std::string>& token) { return handler->acceptsAccessToken(token); },
                [handler](const http::HttpRequest& request) { return handler->protectedResourceMetadataUrl(request); }};
        }
        filter_ = std::make_unique<BearerTokenFilter>(
            mcpToken_ ? std::optional<std::string>(textOf(*mcpToken_)) : std::nullopt, oauth, additionalValidator_);
    }
    httpTransport_->mount(*http_);
    if (httpContextCustomizer_) httpContextCustomizer_(*http_);
    // Set after the customiser, so that nothing it sets can take the endpoint's guard away.
    if (filter_) {
        // The endpoint is copied into the callback because the local ends with this method; the
        // filter is borrowed from filter_. Paths outside the endpoint pass unchecked, which the
        // OAuth pages need, as a client has no token yet when it calls them.
        http_->setFilter(
            [filter = filter_.get(), endpoint](const http::HttpRequest& request, http::HttpResponse& response) {
                return !underEndpoint(request.path, endpoint) || filter->doFilter(request, response);
            });
    }

    int port = 0;
    try {
        port = http_->bind(bindHost_, port_);
    } catch (const platform::IOException& e) {
        throw platform::IOException("cannot listen on " + bindHost_ + ":" + std::to_string(port_) + ": " + e.what());
    }
    // Records the port that bind returned rather than the one that was asked for.
    boundPort_.store(port);
    // Every listener, the embedder's too, before the first request: the tools must not dial them.
    listeningPorts_ = http_->listeningPorts();
    for (int listening : listeningPorts_)
        toolset::ProgramEndpoints::addListeningPort(listening);
    // A Fernwick or Covrel server an agent names is judged like any dial, and connected to at the
    // judged addresses only.
    ::fernwick::lib::FernwickHttpClient::setAddressJudge([](const std::string& host, int serverPort) {
        // The addresses are returned as numbers, so no name is left to be resolved a second time
        // with a different result. The callback captures nothing and does not depend on this
        // runtime's lifetime.
        std::vector<std::string> numeric;
        for (const platform::InetAddress& address :
             toolset::ProgramEndpoints::judgedAddresses(host, serverPort, "server"))
            numeric.push_back(address.getHostAddress());
        return numeric;
    });
    // Comes last so that the filter, the listed ports and the address judge are all in place when
    // the first request is handled.
    http_->start();
}

void McpRuntime::blockUntilStopped() {
    // Sleeps only while the flag is false; a call made after the stop returns at once.
    stopped_.wait(false);
}

void McpRuntime::markStopped() noexcept {
    // The flag is stored before the notification, as a woken waiter looks at it again and would go
    // back to sleep on false.
    stopped_.store(true);
    stopped_.notify_all();
}

void McpRuntime::close() noexcept {
    try {
        // Calls still running on the handles answer that the shutdown cut them off.
        registry_->close("closed because the server is shutting down");
    } catch (const std::exception& e) {
        // Shutdown goes on to the servers whatever a handle did on its way out.
        Log::debug("Closing the MCP handles failed: {}", e.what());
    }
    // This and the registry's close run on every call, before the one-time part, so both must
    // accept being closed again.
    updates_->close();
    int expected = 0;
    // The state goes from 0 (open) to 1 (closing) to 2 (closed). The caller that moves it from 0
    // does the work; one arriving during 1 waits, and one arriving at 2 passes through
    // immediately. No caller therefore returns before the shutdown is finished.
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
    // The transport goes first: the calls it ends are answered, and the server lets those
    // answers go out before it closes the connections.
    try {
        if (httpTransport_) httpTransport_->close();
    } catch (const std::exception& e) {
        // The HTTP server is still to be stopped.
        Log::debug("Closing the MCP HTTP transport failed: {}", e.what());
    }
    // Has to be set before the join below: the reader reports the end of input only once it sees
    // the flag, and the thread would otherwise wait for the client to close its side.
    stdioClosing_.store(true);
    if (http_) http_->stop();
    // The ports are withdrawn only after the server has stopped, so the tools keep refusing them
    // while it still listens.
    for (int listening : listeningPorts_)
        toolset::ProgramEndpoints::removeListeningPort(listening);
    // HTTP mode has no serving thread here to set the flag; in STDIO mode that thread sets it when
    // its transport ends.
    if (mode_ == Mode::HTTP) markStopped();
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
    // Checks are on unless switched off explicitly: " OFF " disables them, while blank text or an
    // unknown word such as "nope" leaves them on.
    std::string value = Utils::toLowerAscii(Utils::trim(*text));
    for (std::string_view off : {"0", "false", "disabled", "no", "off"})
        if (value == off) return false;
    return true;
}

std::string McpRuntime::normalizedEndpoint(const std::optional<std::string>& endpoint) {
    if (!endpoint || Utils::trim(*endpoint).empty()) return std::string(DEFAULT_ENDPOINT);
    // An endpoint without a leading slash gets one, so "mcp" becomes "/mcp". Calling front is
    // allowed because blank and empty text has already returned above.
    if (endpoint->front() == '/') return *endpoint;
    return "/" + *endpoint;
}

std::filesystem::path McpRuntime::defaultOAuthStateDirectory() {
    // The environment variable takes precedence over the home directory, and a blank value counts
    // as unset. The constructor asks for this only when it was given no directory.
    if (std::optional<std::string> configured = platform::getEnv(OAUTH_STATE_DIR_ENV)) {
        std::string_view trimmed = Utils::trim(*configured);
        if (!trimmed.empty()) return std::filesystem::path(std::string(trimmed));
    }
    return platform::homeDirectory() / DEFAULT_STATE_DIR_NAME;
}

bool McpRuntime::isLoopbackHost(std::string_view host) {
    // Compares text and resolves no names, so another spelling such as "0:0:0:0:0:0:0:1" counts as
    // non-loopback and start then demands a token source.
    return Utils::toLowerAscii(host) == "localhost" || host == "::1" || host == "[::1]" || isLoopbackIpv4(host);
}

}  // namespace mcp::runtime
