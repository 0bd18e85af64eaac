/*
 * Brings issuer URIs into one written form, so that comparing issuers is a plain comparison of
 * text. Scheme, host and port are rebuilt by originOf, which canonicalText extends with the URI's
 * other parts and resolve with a path of the caller's. removeDotSegments stands apart and works on
 * a path alone.
 */
#include "mcpcov/nodeonboarding/IssuerOrigin.h"

#include <optional>
#include <vector>

#include "common/util/Utils.h"
#include "platform/Errors.h"
#include "platform/Resolver.h"

namespace mcpcov::nodeonboarding {
namespace {

using common::util::Utils;
using mcp::oauth::Uri;
using platform::InetAddress;

// originOf dereferences scheme and host unchecked, so its callers have to pass this test first.
bool hasHost(const Uri& uri) {
    return uri.isAbsolute() && !uri.isOpaque() && uri.host().has_value() && !uri.host()->empty();
}

std::string originOf(const Uri& uri) {
    const std::string scheme = Utils::toLowerAscii(*uri.scheme());
    // Appended piece by piece: g++ 12's optimiser takes a literal joined to a temporary string
    // for an overlapping copy (GCC bug 105329) and fails the Release build with -Werror=restrict.
    std::string origin = scheme;
    origin += "://";
    origin += IssuerOrigin::canonicalHost(*uri.host());
    if (uri.port() >= 0 && uri.port() != (scheme == "https" ? 443 : 80)) {
        origin += ':';
        origin += std::to_string(uri.port());
    }
    return origin;
}

}  // namespace

std::string IssuerOrigin::canonicalHost(const std::string& host) {
    const std::string lower = Utils::toLowerAscii(host);
    const bool bracketed = lower.size() >= 2 && lower.front() == '[' && lower.back() == ']';
    // Only a bracketed IPv6 or an unbracketed IPv4 literal is rewritten. The other two pairings
    // fall through to the lower-case text, as names do.
    if (auto address = InetAddress::parseLiteral(lower)) {
        if (bracketed && address->family() == InetAddress::Family::IPv6) {
            std::string text = "[";  // appended, not "[" + temporary: see originOf
            text += address->getHostAddress();
            text += ']';
            return text;
        }
        if (!bracketed && address->family() == InetAddress::Family::IPv4) return address->getHostAddress();
    }
    return lower;
}

std::string IssuerOrigin::canonicalText(const Uri& uri) {
    if (!hasHost(uri)) throw platform::IllegalArgumentException("Not an absolute URI with a host");
    std::string text = originOf(uri);
    if (uri.userInfo()) text.insert(text.find("://") + 3, *uri.userInfo() + "@");
    text += uri.path();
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
    return originOf(issuer) + std::string(absolutePath);
}

std::string IssuerOrigin::removeDotSegments(std::string_view path) {
    std::vector<std::string_view> output;
    std::string_view input = path;
    // Each pass shortens the input, so the loop ends. "/a/b/../c" puts out "/a" and "/b", then
    // "/../c" drops "/b" and leaves "/c", which makes "/a/c".
    while (!input.empty()) {
        if (input.starts_with("../")) {
            input.remove_prefix(3);
        } else if (input.starts_with("./")) {
            input.remove_prefix(2);
        } else if (input.starts_with("/./")) {
            // Removes two characters of the three, as the second slash begins the next segment.
            input.remove_prefix(2);
        } else if (input == "/.") {
            input = "/";
        } else if (input.starts_with("/../")) {
            input.remove_prefix(3);
            // At the root there is nothing to take back: "/../a" becomes "/a".
            if (!output.empty()) output.pop_back();
        } else if (input == "/..") {
            input = "/";
            if (!output.empty()) output.pop_back();
        } else if (input == "." || input == "..") {
            input = {};
        } else {
            // A segment carries its leading slash, so the search starts behind it. From 0 it would
            // find that same slash, the length would be 0 and the loop would not end.
            const std::size_t next = input.find('/', input.front() == '/' ? 1 : 0);
            const std::size_t length = next == std::string_view::npos ? input.size() : next;
            output.push_back(input.substr(0, length));
            input.remove_prefix(length);
        }
    }
    std::string result;
    for (const auto segment : output)
        result += segment;
    return result;
}

}  // namespace mcpcov::nodeonboarding
