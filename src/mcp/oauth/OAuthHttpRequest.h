#pragma once
// One request to the authorisation server with its parameters split by origin: the query string
// and, for a form POST, the body. Secrets (the consent password) are read from the body only, so
// they never travel in a URL that browsers, proxies and logs keep.
#include <optional>
#include <string>
#include <string_view>

#include "common/util/FormEncoding.h"
#include "mcp/http/HttpMessage.h"

namespace mcp::oauth {

using common::util::firstParameter;
using common::util::formDecode;
using common::util::formEncode;
using common::util::FormParameters;
using common::util::parseForm;

class OAuthHttpRequest {
public:
    // `body` holds the decoded form body (empty for GET). `request` must outlive this view.
    OAuthHttpRequest(const http::HttpRequest& request, FormParameters body);

    const http::HttpRequest& http() const noexcept { return request_; }
    bool isPost() const noexcept;
    // The query string's value, else the body's.
    std::optional<std::string> parameter(std::string_view name) const;
    // The body's value only.
    std::optional<std::string> bodyParameter(std::string_view name) const;
    // The peer's address as the socket reports it.
    const std::string& remoteAddress() const noexcept;

private:
    const http::HttpRequest& request_;
    FormParameters query_;
    FormParameters body_;
};

}  // namespace mcp::oauth
