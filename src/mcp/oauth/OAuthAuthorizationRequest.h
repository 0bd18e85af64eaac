#pragma once
// A validated authorisation request as the consent step sees it. Immutable.
#include <optional>
#include <set>
#include <string>

#include "mcp/oauth/Uri.h"

namespace mcp::oauth {

struct OAuthAuthorizationRequest {
    std::string clientId;
    // The registered name; may be blank, the consent page then shows the client id.
    std::string clientName;
    // The verified redirect URI, exactly as the request sent it.
    Uri redirectUri;
    std::set<std::string> scopes;
    std::optional<std::string> state;
    Uri resource;

    // "OAuthAuthorizationRequest[clientId=..., clientName=..., redirectUri=..., scopes=[...],
    // state=..., resource=...]" ("null" for an absent state).
    std::string toString() const;
    friend bool operator==(const OAuthAuthorizationRequest&, const OAuthAuthorizationRequest&) = default;
};

}  // namespace mcp::oauth
