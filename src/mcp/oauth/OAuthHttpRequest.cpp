/*
 * Parses the query part of the request target once, at construction, and keeps it apart from the
 * body's parameters, so a lookup can search both lists in order or the body alone.
 */
#include "mcp/oauth/OAuthHttpRequest.h"

namespace mcp::oauth {
namespace {

// The raw query string of the request target, decoded here like a form body.
std::string_view rawQuery(const std::string& target) {
    std::size_t q = target.find('?');
    // Only the first "?" splits the target, so "/a?x=1?2" gives "x=1?2". The view points into
    // target and must not outlive it.
    return q == std::string::npos ? std::string_view() : std::string_view(target).substr(q + 1);
}

}  // namespace

OAuthHttpRequest::OAuthHttpRequest(const http::HttpRequest& request, FormParameters body)
    : request_(request), query_(parseForm(rawQuery(request.target))), body_(std::move(body)) {}

bool OAuthHttpRequest::isPost() const noexcept {
    return request_.method == "POST";
}

std::optional<std::string> OAuthHttpRequest::parameter(std::string_view name) const {
    if (auto value = firstParameter(query_, name)) return value;
    return firstParameter(body_, name);
}

std::optional<std::string> OAuthHttpRequest::bodyParameter(std::string_view name) const {
    return firstParameter(body_, name);
}

const std::string& OAuthHttpRequest::remoteAddress() const noexcept {
    return request_.remoteAddress;
}

}  // namespace mcp::oauth
