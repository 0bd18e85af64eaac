#pragma once
// The OAuth 2.1 authorisation server beside the MCP endpoint in HTTP mode: metadata (RFC 8414,
// RFC 9728), dynamic client registration (RFC 7591) with a persisted client store, the
// authorisation request with PKCE S256 and the consent form, and the token endpoint. Mounted on an
// httplib::Server the runtime owns, at "/oauth/..." and "/.well-known/...".
//
// Tokens, codes and pending authorisations live in memory, expire (tokens after
// accessTokenTtlSeconds, codes and pending requests after ten minutes at most), are bound to their
// client and resource, and are purged when they expire. Forwarded headers (X-Forwarded-Proto,
// X-Forwarded-Host) count only with trustProxyHeaders (MCP_TRUST_PROXY_HEADERS=true).
//
// Threads: requests arrive on the HTTP server's worker threads, many at once; the tables are
// guarded by the handler's own lock (a leaf), the client store serialises its load and save.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace httplib {
class Server;
struct Request;
}  // namespace httplib

namespace mcp::oauth {

class OAuthAuthorizationProvider;

struct OAuthSettings {
    std::int64_t accessTokenTtlSeconds = 3600;
    bool trustProxyHeaders = false;
    // The environment's MCP_OAUTH_TOKEN_TTL_SECONDS and MCP_TRUST_PROXY_HEADERS over the defaults.
    static OAuthSettings fromEnvironment();
};

class McpOAuthHandler {
public:
    // Throws IllegalArgumentException for an issuer it refuses, NullPointerException "provider" /
    // "oauthStateDirectory", IllegalStateException "Unable to load persistent OAuth clients from " + dir.
    McpOAuthHandler(std::string endpointPath, const std::optional<std::string>& issuer,
                    std::shared_ptr<OAuthAuthorizationProvider> provider, std::filesystem::path oauthStateDirectory,
                    OAuthSettings settings = OAuthSettings::fromEnvironment());
    ~McpOAuthHandler();
    McpOAuthHandler(const McpOAuthHandler&) = delete;
    McpOAuthHandler& operator=(const McpOAuthHandler&) = delete;

    // Adds the GET, POST and OPTIONS routes below "/oauth/" and "/.well-known/" to the server.
    // The handler must outlive the server's serving.
    void mount(httplib::Server& server);

    // True when this server issued the token, it has not expired and it was issued for this
    // endpoint's resource. Any thread.
    bool acceptsAccessToken(const std::optional<std::string>& token) const;
    // issuer + "/.well-known/oauth-protected-resource" + endpoint path ("" for "/").
    std::string protectedResourceMetadataUrl(const httplib::Request& request) const;

private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace mcp::oauth
