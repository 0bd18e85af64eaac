#pragma once
// The guard in front of the MCP endpoint in HTTP mode: it answers CORS preflights itself, lets a
// request through when its bearer token is the static MCP token, an access token of the OAuth
// server or one the embedding program's validator accepts, and otherwise answers 401 with a
// challenge that points OAuth-capable clients to the protected-resource metadata (RFC 9728).
//
// Threads: shared by every request and called on the HTTP server's handler pool, many at once.
// It keeps no mutable state; the OAuth server's calls and the validator must be safe for that.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/util/SecretBytes.h"

namespace mcp::http {
struct HttpRequest;
class HttpResponse;
}  // namespace mcp::http

namespace mcp::runtime {

class BearerTokenFilter {
public:
    static constexpr std::string_view VALIDATOR_FAILED = "Additional bearer-token validator failed; request rejected";

    // The two calls the filter makes of the OAuth server: whether it issued a token (and the token
    // is still good), and the metadata URL the 401 challenge names for a request.
    struct OAuthServer {
        std::function<bool(const std::optional<std::string>& token)> acceptsAccessToken;
        std::function<std::string(const http::HttpRequest& request)> protectedResourceMetadataUrl;
    };
    // Asked about a non-empty token that nothing else accepted; a failure escaping it is a refusal.
    using TokenValidator = std::function<bool(const std::string& token)>;

    // `mcpToken` is the static token, already trimmed and never empty; any of the three may be absent.
    BearerTokenFilter(std::optional<std::string> mcpToken, std::optional<OAuthServer> oauth,
                      TokenValidator additionalValidator);
    BearerTokenFilter(const BearerTokenFilter&) = delete;
    BearerTokenFilter& operator=(const BearerTokenFilter&) = delete;

    // True when the request may go on to the transport unchanged; false when `response` already
    // holds the answer (the preflight's 204 or the 401). Never throws for anything a client sent;
    // a failure of the metadata URL goes to the HTTP server.
    bool doFilter(const http::HttpRequest& request, http::HttpResponse& response) const;

    // What follows "Bearer " (any case, exactly one space) in the first Authorization header,
    // unchanged; none without such a header.
    static std::optional<std::string> tokenText(const http::HttpRequest& request);

private:
    bool acceptsStaticToken(const std::optional<std::string>& token) const;
    bool askValidator(const std::string& token) const;
    void reject(const http::HttpRequest& request, http::HttpResponse& response) const;

    std::optional<common::util::SecretBytes> mcpToken_;
    std::optional<OAuthServer> oauth_;
    TokenValidator additionalValidator_;
};

}  // namespace mcp::runtime
