#pragma once
// One registered OAuth client: public (no secret), with its display name and the redirect URIs
// it may be sent back to. Immutable; equal when all three components are.
#include <string>
#include <vector>

#include "mcp/oauth/Uri.h"

namespace mcp::oauth {

class OAuthClient {
public:
    // Redirect URIs equal under URI equality collapse to the first of them.
    OAuthClient(std::string clientId, std::string clientName, const std::vector<Uri>& redirectUris);

    const std::string& clientId() const noexcept { return clientId_; }
    const std::string& clientName() const noexcept { return clientName_; }
    const std::vector<Uri>& redirectUris() const noexcept { return redirectUris_; }
    // True when `uri` equals one of the registered redirect URIs.
    bool hasRedirectUri(const Uri& uri) const noexcept;
    // "OAuthClient[clientId=..., clientName=..., redirectUris=[...]]".
    std::string toString() const;

    // The redirect URIs compare as sets.
    friend bool operator==(const OAuthClient& a, const OAuthClient& b) noexcept;

private:
    std::string clientId_;
    std::string clientName_;
    std::vector<Uri> redirectUris_;
};

}  // namespace mcp::oauth
