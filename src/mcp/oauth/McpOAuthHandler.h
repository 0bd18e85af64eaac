#pragma once
// The OAuth 2.1 authorisation server beside the MCP endpoint in HTTP mode: metadata (RFC 8414,
// RFC 9728), dynamic client registration (RFC 7591) with a persisted client store, the
// authorisation request with PKCE S256 and the consent form, and the token endpoint. Mounted on an
// HTTP server the runtime owns, at "/oauth/..." and "/.well-known/...".
//
// Tokens, codes and pending authorisations live in memory, expire (tokens after
// accessTokenTtlSeconds, codes and pending requests after ten minutes at most), are bound to their
// client and resource, and are purged when they expire. Forwarded headers (X-Forwarded-Proto,
// X-Forwarded-Host) count only with trustProxyHeaders (MCP_TRUST_PROXY_HEADERS=true).
//
// Threads: requests arrive on the HTTP server's worker threads, many at once; the tables are
// guarded by the handler's own lock (a leaf). A registration is checked on the worker and then
// handed, with its answer deferred, to the handler's own "oauth-registration" thread, which
// stores it: a flood of registrations never holds the workers that serve the MCP endpoint.
// Registrations run one at a time on a second lock taken before the tables' lock, and the
// client store serialises its load, save and append. The provider is called with no lock held.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/Clock.h"

namespace mcp::http {
class HttpServer;
struct HttpRequest;
}  // namespace mcp::http

namespace mcp::oauth {

class OAuthAuthorizationProvider;

struct OAuthSettings {
    std::int64_t accessTokenTtlSeconds = 3600;
    bool trustProxyHeaders = false;
    // Registrations one peer address may make per minute; more get 429.
    std::size_t registrationsPerMinute = 30;
    // Registrations all addresses together may make per minute; more get 429, so a flood from
    // many addresses is bounded too.
    std::size_t registrationsPerMinuteTotal = 120;
    // The environment's MCP_OAUTH_TOKEN_TTL_SECONDS and MCP_TRUST_PROXY_HEADERS over the defaults.
    // Throws IllegalArgumentException for a TTL that is not a positive whole number of seconds.
    static OAuthSettings fromEnvironment();
};

class McpOAuthHandler {
public:
    // Throws IllegalArgumentException for an issuer it refuses, NullPointerException "provider" /
    // "oauthStateDirectory", IllegalStateException "Unable to load persistent OAuth clients from " + dir.
    // `clock` times the expiry of transactions, codes and tokens and must outlive the handler.
    McpOAuthHandler(std::string endpointPath, const std::optional<std::string>& issuer,
                    std::shared_ptr<OAuthAuthorizationProvider> provider, std::filesystem::path oauthStateDirectory,
                    OAuthSettings settings = OAuthSettings::fromEnvironment(),
                    const platform::Clock& clock = platform::systemClock());
    ~McpOAuthHandler();
    McpOAuthHandler(const McpOAuthHandler&) = delete;
    McpOAuthHandler& operator=(const McpOAuthHandler&) = delete;

    // Adds the GET, POST and OPTIONS routes below "/oauth/" and "/.well-known/" to the server.
    // The handler must outlive the server's serving.
    void mount(http::HttpServer& server);

    // True when this server issued the token, it has not expired and it was issued for this
    // endpoint's resource. Any thread.
    bool acceptsAccessToken(const std::optional<std::string>& token) const;
    // issuer + "/.well-known/oauth-protected-resource" + endpoint path ("" for "/").
    std::string protectedResourceMetadataUrl(const http::HttpRequest& request) const;

    // The public origin of the request: scheme "://" host [":" port], the port only when it is not
    // the scheme's default; from X-Forwarded-Proto and X-Forwarded-Host only with trustProxyHeaders.
    std::string requestOrigin(const http::HttpRequest& request) const;
    // The configured issuer without surrounding blanks and trailing slashes; none for none or
    // blank. Throws IllegalArgumentException for one that is not an absolute http(s) URL with a
    // host and without user information, query or fragment.
    static std::optional<std::string> normalizeIssuer(const std::optional<std::string>& issuer);

    // How many pending transactions, codes, replay records of spent codes and access tokens the
    // handler holds; what has expired leaves with the next sweep.
    std::size_t retainedEntryCount() const;

    static constexpr std::size_t MAX_BODY_BYTES = 64 * 1024;
    // How far past MAX_BODY_BYTES a body is still read (and dropped) so its sender gets the 413.
    static constexpr std::size_t MAX_DISCARDED_BYTES = 1024 * 1024;
    static constexpr std::size_t MAX_CLIENTS = 1000;
    // The stored size of all registrations together; past it, as past MAX_CLIENTS, the oldest
    // unused registrations make room. The file holds at most about twice this (dropped
    // registrations stay in it until it is rewritten whole).
    static constexpr std::size_t MAX_STORE_BYTES = 4 * 1024 * 1024;
    // Registrations checked and waiting for the registration thread; more get 503 at once.
    static constexpr std::size_t MAX_PENDING_REGISTRATIONS = 32;
    // Bounds of one registration.
    static constexpr std::size_t MAX_CLIENT_NAME_BYTES = 256;
    static constexpr std::size_t MAX_REDIRECT_URIS = 10;
    static constexpr std::size_t MAX_REDIRECT_URI_BYTES = 2048;
    // A registration that never obtained a token is dropped after this long, and a full table
    // makes room by dropping the oldest such one.
    static constexpr std::int64_t UNUSED_REGISTRATION_TTL_MILLIS = 86'400'000;

    static constexpr std::int64_t TRANSACTION_TTL_MILLIS = 600'000;
    static constexpr std::int64_t CODE_TTL_MILLIS = 120'000;
    // How often, at most, a request also sweeps every table for expired entries.
    static constexpr std::int64_t SWEEP_INTERVAL_MILLIS = 60'000;

private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace mcp::oauth
