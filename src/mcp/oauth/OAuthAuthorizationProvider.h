#pragma once
// The seam between the authorisation server and whatever authenticates the user: it answers a
// freshly validated authorisation request (normally with a page) and the requests that page
// sends back to the callback endpoint, ending each transaction in the flow's approve or deny.
//
// Threads: called on HTTP worker threads, many at once; implementations guard their own state.
#include <optional>
#include <string>

#include "mcp/http/HttpMessage.h"
#include "mcp/oauth/OAuthAuthorizationFlow.h"
#include "mcp/oauth/OAuthHttpRequest.h"

namespace mcp::oauth {

class OAuthAuthorizationProvider {
public:
    virtual ~OAuthAuthorizationProvider() = default;

    virtual void beginAuthorization(OAuthAuthorizationFlow& flow, const OAuthHttpRequest& request,
                                    http::HttpResponse& response) = 0;
    // For a live transaction only; the handler answers unknown and expired ones itself.
    virtual void continueAuthorization(OAuthAuthorizationFlow& flow, const OAuthHttpRequest& request,
                                       http::HttpResponse& response) = 0;
    virtual void close() {}

    // The request parameter "transaction_id".
    static std::optional<std::string> transactionId(const OAuthHttpRequest& request) {
        return request.parameter("transaction_id");
    }
};

}  // namespace mcp::oauth
