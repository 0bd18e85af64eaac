/*
 * Renders a request as one bracketed line of text, its scopes in the set's sorted order.
 */
#include "mcp/oauth/OAuthAuthorizationRequest.h"

namespace mcp::oauth {

std::string OAuthAuthorizationRequest::toString() const {
    std::string words = "[";
    for (const std::string& scope : scopes) {
        // A length above one means a scope is already in, so "a" and "b" give "[a, b]".
        if (words.size() > 1) words += ", ";
        words += scope;
    }
    words += "]";
    return "OAuthAuthorizationRequest[clientId=" + clientId + ", clientName=" + clientName +
           ", redirectUri=" + redirectUri.text() + ", scopes=" + words + ", state=" + state.value_or("null") +
           ", resource=" + resource.text() + "]";
}

}  // namespace mcp::oauth
