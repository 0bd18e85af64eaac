#include "mcpcov/nodeonboarding/IssuerOrigin.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "platform/Errors.h"

namespace mcpcov::nodeonboarding {
namespace {

using mcp::oauth::equalsIgnoreCase;
using mcp::oauth::Uri;

std::string lower(std::string_view text) {
    std::string result(text);
    std::transform(result.begin(), result.end(), result.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c); });
    return result;
}

// RFC 3986 section 5.2.4, on a path of an absolute URI.
std::string removeDotSegments(std::string_view path) {
    std::vector<std::string_view> output;
    std::string_view input = path;
    while (!input.empty()) {
        if (input.starts_with("../")) {
            input.remove_prefix(3);
        } else if (input.starts_with("./")) {
            input.remove_prefix(2);
        } else if (input.starts_with("/./")) {
            input.remove_prefix(2);
        } else if (input == "/.") {
            input = "/";
        } else if (input.starts_with("/../")) {
            input.remove_prefix(3);
            if (!output.empty()) output.pop_back();
        } else if (input == "/..") {
            input = "/";
            if (!output.empty()) output.pop_back();
        } else if (input == "." || input == "..") {
            input = {};
        } else {
            const std::size_t start = input.starts_with("/") ? 1 : 0;
            const std::size_t next = input.find('/', start);
            const std::size_t length = next == std::string_view::npos ? input.size() : next;
            output.push_back(input.substr(0, length));
            input.remove_prefix(length);
        }
    }
    std::string result;
    for (const auto segment : output) result += segment;
    return result;
}

std::string authorityOf(const Uri& uri) {
    std::string authority = lower(*uri.host());
    const int defaultPort = equalsIgnoreCase(*uri.scheme(), "https") ? 443 : 80;
    if (uri.port() != -1 && uri.port() != defaultPort) authority += ":" + std::to_string(uri.port());
    return authority;
}

bool hasHost(const Uri& uri) {
    return uri.isAbsolute() && !uri.isOpaque() && uri.host().has_value() && !uri.host()->empty();
}

}  // namespace

Uri IssuerOrigin::validateIssuer(std::string_view text) {
    const Uri parsed = Uri::parse(text);
    if (parsed.userInfo() || parsed.query() || parsed.fragment() || !hasHost(parsed))
        throw platform::IllegalArgumentException("Issuer must be a canonical origin");
    const std::string path = removeDotSegments(parsed.path());
    if (!path.empty() && path != "/") throw platform::IllegalArgumentException("Issuer must be a canonical origin");
    const std::string host = *parsed.host();
    const bool https = equalsIgnoreCase(*parsed.scheme(), "https");
    const bool loopbackHttp = equalsIgnoreCase(*parsed.scheme(), "http") && (host == "127.0.0.1" || host == "[::1]");
    if (!https && !loopbackHttp)
        throw platform::IllegalArgumentException("Issuer requires HTTPS; HTTP is limited to literal loopback");
    return Uri::parse(lower(*parsed.scheme()) + "://" + authorityOf(parsed) + path);
}

Uri IssuerOrigin::sameOrigin(const Uri& issuer, std::string_view endpoint) {
    const auto escaped = [] { return platform::IllegalStateException("OIDC endpoint escaped the configured issuer"); };
    const std::optional<Uri> parsed = Uri::tryParse(endpoint);
    if (!parsed || !hasHost(*parsed) || !hasHost(issuer)) throw escaped();
    if (!equalsIgnoreCase(*parsed->scheme(), *issuer.scheme()) || !equalsIgnoreCase(*parsed->host(), *issuer.host()) ||
        effectivePort(*parsed) != effectivePort(issuer) || parsed->userInfo() || parsed->query() || parsed->fragment())
        throw escaped();
    return *parsed;
}

int IssuerOrigin::effectivePort(const Uri& uri) {
    if (uri.port() != -1) return uri.port();
    return uri.scheme() && equalsIgnoreCase(*uri.scheme(), "https") ? 443 : 80;
}

std::string IssuerOrigin::canonicalText(const Uri& uri) {
    if (!hasHost(uri)) throw platform::IllegalArgumentException("Not an absolute URI with a host");
    std::string text = lower(*uri.scheme()) + "://";
    if (uri.userInfo()) text += *uri.userInfo() + "@";
    text += authorityOf(uri) + uri.path();
    if (uri.query()) text += "?" + *uri.query();
    if (uri.fragment()) text += "#" + *uri.fragment();
    return text;
}

bool IssuerOrigin::sameIssuer(std::string_view a, std::string_view b) {
    const std::optional<Uri> first = Uri::tryParse(a);
    const std::optional<Uri> second = Uri::tryParse(b);
    if (!first || !second || !hasHost(*first) || !hasHost(*second)) return false;
    return canonicalText(*first) == canonicalText(*second);
}

std::string IssuerOrigin::resolve(const Uri& issuer, std::string_view absolutePath) {
    if (!hasHost(issuer)) throw platform::IllegalArgumentException("Not an absolute URI with a host");
    return lower(*issuer.scheme()) + "://" + authorityOf(issuer) + std::string(absolutePath);
}

}  // namespace mcpcov::nodeonboarding
