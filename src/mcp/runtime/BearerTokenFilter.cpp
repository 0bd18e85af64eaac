/*
 * Decides from the headers alone whether a request may reach the endpoint, and writes the complete
 * answer itself when it may not. The token is taken out of the Authorization header once and
 * offered in turn to the static token, the OAuth server and the embedder's validator, the first
 * acceptance ending the search. Every refusal goes through one 401 path, so a client cannot see
 * which of the sources turned it down.
 */
#include "mcp/runtime/BearerTokenFilter.h"

#include <cstdint>
#include <span>
#include <utility>

#include "common/logger/Log.h"
#include "common/util/Arrays.h"
#include "mcp/http/HttpMessage.h"

namespace mcp::runtime {
namespace {

using common::logger::Log;

// The trailing space is part of the match, so a bare "Bearer" is not a token header, while "Bearer
// " yields an empty token.
constexpr std::string_view BEARER_PREFIX = "Bearer ";

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

std::span<const std::uint8_t> bytesOf(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The filter answers before the HTTP server reads the body; a body left unread on a kept-alive
// connection would be parsed as the next request, so such a connection must end with the answer.
bool bodyPending(const http::HttpRequest& request) {
    if (request.hasHeader("Transfer-Encoding")) return true;
    // Any length text other than exactly "0" counts as pending; at worst a connection is closed
    // that could have been kept.
    return request.hasHeader("Content-Length") && request.header("Content-Length") != "0";
}

}  // namespace

BearerTokenFilter::BearerTokenFilter(std::optional<std::string> mcpToken, std::optional<OAuthServer> oauth,
                                     TokenValidator additionalValidator)
    : oauth_(std::move(oauth)), additionalValidator_(std::move(additionalValidator)) {
    if (mcpToken) {
        // The token is copied into SecretBytes before the by-value parameter is wiped.
        // OPENSSL_cleanse is used because a compiler may drop an ordinary clearing of memory that
        // is not read again.
        mcpToken_.emplace(common::util::SecretBytes::copyOf(bytesOf(*mcpToken)));
        OPENSSL_cleanse(mcpToken->data(), mcpToken->size());
    }
}

std::optional<std::string> BearerTokenFilter::tokenText(const http::HttpRequest& request) {
    if (!request.hasHeader("Authorization")) return std::nullopt;
    std::string value = request.header("Authorization");
    if (value.size() < BEARER_PREFIX.size() ||
        !equalsIgnoringCase(std::string_view(value).substr(0, BEARER_PREFIX.size()), BEARER_PREFIX))
        return std::nullopt;
    return value.substr(BEARER_PREFIX.size());
}

bool BearerTokenFilter::doFilter(const http::HttpRequest& request, http::HttpResponse& response) const {
    // Preflights are answered ahead of the token check because browsers send them without
    // credentials; a 401 here would stop the real request from being sent.
    if (equalsIgnoringCase(request.method, "OPTIONS")) {
        response.status = 204;
        response.setHeader("Access-Control-Allow-Origin", "*");
        response.setHeader("Access-Control-Allow-Methods", "GET, POST, DELETE, OPTIONS");
        response.setHeader("Access-Control-Allow-Headers",
                           "Authorization, Content-Type, MCP-Protocol-Version, MCP-Session-Id, Last-Event-ID");
        if (bodyPending(request)) response.setHeader("Connection", "close");
        return false;
    }
    std::optional<std::string> token = tokenText(request);
    if (acceptsStaticToken(token)) return true;
    if (oauth_ && token && oauth_->acceptsAccessToken(token)) return true;
    // An empty token is kept from the validator, which is promised a non-empty one. An unset
    // std::function tests false, so it is not called.
    if (additionalValidator_ && token && !token->empty() && askValidator(*token)) return true;
    reject(request, response);
    return false;
}

bool BearerTokenFilter::acceptsStaticToken(const std::optional<std::string>& token) const {
    // Without a configured token nothing matches, not even an empty one. The constant-time
    // comparison keeps the response time from telling how many leading bytes were right.
    return mcpToken_ && token && common::util::Arrays::constantTimeEquals(mcpToken_->span(), bytesOf(*token));
}

bool BearerTokenFilter::askValidator(const std::string& token) const {
    // Catches everything, including types not derived from std::exception, so a throwing validator
    // leads to the normal 401.
    try {
        return additionalValidator_(token);
    } catch (...) {
        // The failure may quote the token it was given, so only the fact is logged.
        Log::warn(VALIDATOR_FAILED);
        return false;
    }
}

void BearerTokenFilter::reject(const http::HttpRequest& request, http::HttpResponse& response) const {
    response.status = 401;
    response.setHeader("WWW-Authenticate",
                       oauth_ ? "Bearer resource_metadata=\"" + oauth_->protectedResourceMetadataUrl(request) + "\""
                              : std::string("Bearer"));
    response.setHeader("Access-Control-Allow-Origin", "*");
    // Browser scripts on another origin can read these headers only when they are named here, and
    // they need the challenge to find the metadata.
    response.setHeader("Access-Control-Expose-Headers", "WWW-Authenticate, MCP-Session-Id");
    if (bodyPending(request)) response.setHeader("Connection", "close");
    response.setContent("Unauthorized", "text/plain;charset=UTF-8");
}

}  // namespace mcp::runtime
