#pragma once
// What an authorisation provider may do with one pending transaction. A flow is made for each
// request that reaches the provider and lives only for that request.
#include <string>

#include "mcp/oauth/OAuthAuthorizationRequest.h"

namespace mcp::oauth {

class OAuthAuthorizationFlow {
public:
    virtual ~OAuthAuthorizationFlow() = default;

    virtual const OAuthAuthorizationRequest& authorizationRequest() const = 0;
    // Where the provider's page sends the browser back: issuer + "/oauth/provider/callback?
    // transaction_id=" + the form-encoded transaction id.
    virtual std::string callbackUri() const = 0;
    // Issues a code for `subject` and redirects the browser to the client (or answers that the
    // transaction is no longer pending).
    virtual void approve(const std::string& subject) = 0;
    // Ends the transaction and redirects the browser to the client with "access_denied".
    virtual void deny(const std::string& description) = 0;
};

}  // namespace mcp::oauth
