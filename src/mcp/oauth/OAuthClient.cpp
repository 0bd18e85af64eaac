/*
 * Keeps a client's redirect URIs free of duplicates and compares clients by them. The constructor,
 * the lookup and equality all go through hasRedirectUri, so Uri's own equality alone decides which
 * addresses count as the same.
 */
#include "mcp/oauth/OAuthClient.h"

namespace mcp::oauth {

OAuthClient::OAuthClient(std::string clientId, std::string clientName, const std::vector<Uri>& redirectUris)
    : clientId_(std::move(clientId)), clientName_(std::move(clientName)) {
    for (const Uri& uri : redirectUris) {
        // Checks against the list built so far, which keeps the first spelling and the given
        // order.
        if (!hasRedirectUri(uri)) redirectUris_.push_back(uri);
    }
}

bool OAuthClient::hasRedirectUri(const Uri& uri) const noexcept {
    for (const Uri& registered : redirectUris_) {
        if (registered == uri) return true;
    }
    return false;
}

std::string OAuthClient::toString() const {
    std::string uris = "[";
    for (std::size_t i = 0; i < redirectUris_.size(); ++i) {
        if (i > 0) uris += ", ";
        uris += redirectUris_[i].text();
    }
    uris += "]";
    return "OAuthClient[clientId=" + clientId_ + ", clientName=" + clientName_ + ", redirectUris=" + uris + "]";
}

// Equal sizes and a one-way check are enough because neither list holds duplicates: [x, y] equals
// [y, x].
bool operator==(const OAuthClient& a, const OAuthClient& b) noexcept {
    if (a.clientId_ != b.clientId_ || a.clientName_ != b.clientName_) return false;
    if (a.redirectUris_.size() != b.redirectUris_.size()) return false;
    for (const Uri& uri : a.redirectUris_) {
        if (!b.hasRedirectUri(uri)) return false;
    }
    return true;
}

}  // namespace mcp::oauth
