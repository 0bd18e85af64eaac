/*
 * Header lookup and editing for requests and responses, all resting on one case-folding order,
 * plus the step by which a handler takes over its answer through the attached exchange.
 */
#include "mcp/http/HttpMessage.h"

#include <algorithm>

#include "platform/Errors.h"

namespace mcp::http {
namespace {

char lower(char c) {
    // Folds ASCII letters only, whatever the locale: 'A' (65) becomes 'a' (97).
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}

}  // namespace

bool CaseInsensitiveLess::operator()(std::string_view a, std::string_view b) const noexcept {
    // Names differing only in case are neither less than the other, so the multimap treats them as
    // one key.
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                        [](char x, char y) { return lower(x) < lower(y); });
}

bool HttpRequest::hasHeader(std::string_view name) const {
    return headers.find(name) != headers.end();
}

std::string HttpRequest::header(std::string_view name) const {
    auto it = headers.find(name);
    // An empty result may also be a header with an empty value; hasHeader tells them apart.
    return it == headers.end() ? std::string() : it->second;
}

void HttpResponse::setHeader(const std::string& name, std::string value) {
    // In a multimap, emplace alone would keep the old values beside the new one.
    headers.erase(name);
    headers.emplace(name, std::move(value));
}

bool HttpResponse::hasHeader(std::string_view name) const {
    return headers.find(name) != headers.end();
}

std::string HttpResponse::header(std::string_view name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
}

void HttpResponse::setContent(std::string content, std::string_view contentType) {
    body = std::move(content);
    setHeader("Content-Type", std::string(contentType));
}

std::shared_ptr<HttpExchange> HttpResponse::defer() {
    if (!exchange_) throw platform::IllegalStateException("This response belongs to no exchange");
    // Set only after the check; the server's job reads it once the handler returns or throws, and
    // then skips its own reply.
    deferred_ = true;
    return exchange_;
}

}  // namespace mcp::http
