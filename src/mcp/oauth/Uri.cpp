/*
 * Splits a URI reference into its components in one pass from left to right and compares two
 * parsed results component by component. The parser settles the scheme first, then the fragment,
 * which bounds everything before it, and after that either stores an opaque part or goes on to
 * authority, path and query. Characters are checked against the rules of the component they fall
 * in, and a violation throws with its byte index in the whole text. Percent-escapes are checked
 * but not decoded, so the stored components keep the spelling they came with.
 */
#include "mcp/oauth/Uri.h"

#include <cctype>

namespace mcp::oauth {
namespace {

bool isAlpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool isDigit(char c) {
    return c >= '0' && c <= '9';
}
bool isHex(char c) {
    return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool isUnreserved(char c) {
    return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
bool isSubDelim(char c) {
    switch (c) {
        case '!':
        case '$':
        case '&':
        case '\'':
        case '(':
        case ')':
        case '*':
        case '+':
        case ',':
        case ';':
        case '=':
            return true;
        default:
            return false;
    }
}

[[noreturn]] void illegal(const char* component, std::size_t index, std::string_view text) {
    throw UriSyntaxException("Illegal character in " + std::string(component) + " at index " + std::to_string(index) +
                             ": " + std::string(text));
}

// Checks text[from, to) against the characters a component allows besides unreserved ones and
// well-formed percent-escapes.
template <typename Extra>
void checkComponent(std::string_view text, std::size_t from, std::size_t to, const char* component, Extra extra) {
    for (std::size_t i = from; i < to; ++i) {
        char c = text[i];
        if (c == '%') {
            // Both hex digits must lie inside the component, so the last one, at i + 2, has to be
            // below to. In "a%4#1" the path ends after "4", and the escape is refused rather than
            // completed from the fragment.
            if (i + 2 >= to || !isHex(text[i + 1]) || !isHex(text[i + 2])) {
                throw UriSyntaxException("Malformed escape pair in " + std::string(component) + " at index " +
                                         std::to_string(i) + ": " + std::string(text));
            }
            // Steps over the two digits just checked; the loop's own increment takes the "%".
            i += 2;
            continue;
        }
        if (isUnreserved(c) || extra(c)) continue;
        illegal(component, i, text);
    }
}

bool isPchar(char c) {
    return isSubDelim(c) || c == ':' || c == '@';
}

// Equality of two components in which the hex digits of percent-escapes may differ in case.
bool equalEscaped(std::string_view a, std::string_view b) noexcept {
    // Nothing is decoded, so equal components have equal lengths: "%2F" matches "%2f", but "%41"
    // does not match "A".
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Only the two characters after a "%" are compared without regard to case; letters
        // elsewhere must match exactly, so "/A%2f" differs from "/a%2f".
        if (a[i] == '%' && b[i] == '%') {
            for (std::size_t k = i + 1; k <= i + 2 && k < a.size(); ++k) {
                if (std::tolower(static_cast<unsigned char>(a[k])) != std::tolower(static_cast<unsigned char>(b[k])))
                    return false;
            }
            i += 2;
            continue;
        }
        if (a[i] != b[i]) return false;
    }
    return true;
}

bool equalOptional(const std::optional<std::string>& a, const std::optional<std::string>& b) noexcept {
    // An absent component and an empty one are unequal. Once both are known to agree on presence,
    // testing a alone is enough before both are dereferenced.
    if (a.has_value() != b.has_value()) return false;
    return !a || equalEscaped(*a, *b);
}

}  // namespace

bool equalsIgnoreCase(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // The cast is needed because std::tolower is undefined for negative values, which a plain
        // char above 127 may have.
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

Uri Uri::parse(std::string_view text) {
    Uri uri;
    uri.text_ = std::string(text);
    std::size_t at = 0;
    const std::size_t end = text.size();

    // A scheme is a leading run of scheme characters ended by ":" before any "/", "?" or "#".
    std::size_t delimiter = text.find_first_of(":/?#");
    // In "a/b:c" the first delimiter is "/", so the later colon does not make a scheme and the
    // text is read as a relative reference.
    if (delimiter != std::string_view::npos && text[delimiter] == ':') {
        if (delimiter == 0) throw UriSyntaxException("Expected scheme name at index 0: " + std::string(text));
        if (!isAlpha(text[0])) illegal("scheme name", 0, text);
        for (std::size_t i = 1; i < delimiter; ++i) {
            char c = text[i];
            if (!(isAlpha(c) || isDigit(c) || c == '+' || c == '-' || c == '.')) illegal("scheme name", i, text);
        }
        uri.scheme_ = std::string(text.substr(0, delimiter));
        at = delimiter + 1;
    }

    // The fragment is located before the rest because "/", "?", "@" and ":" may occur inside it;
    // every later search is cut off at sspEnd.
    std::size_t fragmentAt = text.find('#', at);
    std::size_t sspEnd = fragmentAt == std::string_view::npos ? end : fragmentAt;
    uri.schemeSpecificPart_ = std::string(text.substr(at, sspEnd - at));
    // A scheme with nothing after it, as in "x:", counts as opaque with an empty part. Without a
    // scheme the reference is always hierarchical.
    uri.opaque_ = uri.scheme_.has_value() && (at == sspEnd || text[at] != '/');

    if (fragmentAt != std::string_view::npos) {
        checkComponent(text, fragmentAt + 1, end, "fragment",
                       [](char c) { return isPchar(c) || c == '/' || c == '?'; });
        uri.fragment_ = std::string(text.substr(fragmentAt + 1));
    }

    if (uri.opaque_) {
        // A "?" in an opaque URI stays in the scheme-specific part. Path, query and authority keep
        // their defaults, which is why equality compares that part instead.
        checkComponent(text, at, sspEnd, "opaque part", [](char c) { return isPchar(c) || c == '/' || c == '?'; });
        return uri;
    }

    if (sspEnd - at >= 2 && text[at] == '/' && text[at + 1] == '/') {
        std::size_t authorityStart = at + 2;
        std::size_t authorityEnd = text.find_first_of("/?", authorityStart);
        if (authorityEnd == std::string_view::npos || authorityEnd > sspEnd) authorityEnd = sspEnd;
        uri.authority_ = std::string(text.substr(authorityStart, authorityEnd - authorityStart));

        std::size_t hostStart = authorityStart;
        // The last "@" ends the user information. In "a@b@c" that leaves "a@b" in front, which the
        // check below refuses, since "@" must be escaped there.
        std::size_t userEnd = text.rfind('@', authorityEnd == 0 ? 0 : authorityEnd - 1);
        if (userEnd != std::string_view::npos && userEnd >= authorityStart) {
            checkComponent(text, authorityStart, userEnd, "user info",
                           [](char c) { return isSubDelim(c) || c == ':'; });
            uri.userInfo_ = std::string(text.substr(authorityStart, userEnd - authorityStart));
            hostStart = userEnd + 1;
        }

        std::size_t hostEnd = authorityEnd;
        // A bracketed host is handled apart because its own colons would otherwise be taken for
        // the start of the port: "[::1]:80" has host "[::1]" and port 80.
        if (hostStart < authorityEnd && text[hostStart] == '[') {
            std::size_t close = text.find(']', hostStart);
            if (close == std::string_view::npos || close >= authorityEnd) {
                throw UriSyntaxException("Expected closing bracket for IPv6 address at index " +
                                         std::to_string(authorityEnd) + ": " + std::string(text));
            }
            for (std::size_t i = hostStart + 1; i < close; ++i) {
                char c = text[i];
                if (!(isHex(c) || c == ':' || c == '.' || c == 'v' || c == 'V' || isUnreserved(c) || isSubDelim(c)))
                    illegal("IPv6 address", i, text);
            }
            if (close == hostStart + 1) illegal("IPv6 address", close, text);
            hostEnd = close + 1;
            // Only a port may follow the closing bracket, so "[::1]x" is refused at the "x".
            if (hostEnd < authorityEnd && text[hostEnd] != ':') illegal("authority", hostEnd, text);
        } else {
            // The first colon ends the host. For "a:b:80" the port text is therefore "b:80", which
            // fails at its first character.
            std::size_t colon = text.find(':', hostStart);
            if (colon != std::string_view::npos && colon < authorityEnd) hostEnd = colon;
            checkComponent(text, hostStart, hostEnd, "authority", [](char c) { return isSubDelim(c); });
        }
        if (hostEnd > hostStart) uri.host_ = std::string(text.substr(hostStart, hostEnd - hostStart));
        if (hostEnd < authorityEnd) {
            // hostEnd holds ":"; an empty port means none (RFC 3986 section 3.2.3).
            std::size_t portStart = hostEnd + 1;
            if (portStart < authorityEnd) {
                long port = 0;
                for (std::size_t i = portStart; i < authorityEnd; ++i) {
                    if (!isDigit(text[i])) illegal("port number", i, text);
                    port = port * 10 + (text[i] - '0');
                    // Checking after each digit keeps the number small however many digits follow:
                    // the largest value before a refusal is 65535 * 10 + 9, which fits a long.
                    if (port > 65535)
                        throw UriSyntaxException("Port number out of range at index " + std::to_string(portStart) +
                                                 ": " + std::string(text));
                }
                uri.port_ = static_cast<int>(port);
            }
        }
        // After an authority the path is empty or begins with "/", as the authority stops only at
        // "/", "?" or the end of this part.
        at = authorityEnd;
    }

    std::size_t queryAt = text.find('?', at);
    // A "?" behind the "#" belongs to the fragment: "a#b?c" has no query.
    if (queryAt != std::string_view::npos && queryAt >= sspEnd) queryAt = std::string_view::npos;
    std::size_t pathEnd = queryAt == std::string_view::npos ? sspEnd : queryAt;
    checkComponent(text, at, pathEnd, "path", [](char c) { return isPchar(c) || c == '/'; });
    if (!uri.scheme_ && !uri.authority_) {
        // A relative path's first segment may not hold ":" (it would read as a scheme).
        std::size_t firstSlash = text.find('/', at);
        std::size_t segmentEnd = firstSlash == std::string_view::npos || firstSlash > pathEnd ? pathEnd : firstSlash;
        std::size_t colon = text.find(':', at);
        if (colon != std::string_view::npos && colon < segmentEnd) illegal("path", colon, text);
    }
    uri.path_ = std::string(text.substr(at, pathEnd - at));
    if (queryAt != std::string_view::npos) {
        checkComponent(text, queryAt + 1, sspEnd, "query", [](char c) { return isPchar(c) || c == '/' || c == '?'; });
        // "x?" stores an empty query rather than none, a difference that equality keeps.
        uri.query_ = std::string(text.substr(queryAt + 1, sspEnd - queryAt - 1));
    }
    return uri;
}

std::optional<Uri> Uri::tryParse(std::string_view text) noexcept {
    try {
        return parse(text);
    } catch (const std::exception&) {
        // Callers treat text that is not a URI as absent; the reason is not theirs to report.
        return std::nullopt;
    }
}

bool operator==(const Uri& a, const Uri& b) noexcept {
    if (a.opaque_ != b.opaque_) return false;
    if (a.scheme_.has_value() != b.scheme_.has_value()) return false;
    if (a.scheme_ && !equalsIgnoreCase(*a.scheme_, *b.scheme_)) return false;
    if (!equalOptional(a.fragment_, b.fragment_)) return false;
    // The remaining components are unset in an opaque URI, so this part decides the result.
    if (a.opaque_) return equalEscaped(a.schemeSpecificPart_, b.schemeSpecificPart_);
    if (!equalEscaped(a.path_, b.path_)) return false;
    if (!equalOptional(a.query_, b.query_)) return false;
    if (a.authority_.has_value() != b.authority_.has_value()) return false;
    if (!a.authority_) return true;
    if (a.host_.has_value() != b.host_.has_value()) return false;
    if (a.host_ && !equalsIgnoreCase(*a.host_, *b.host_)) return false;
    if (!equalOptional(a.userInfo_, b.userInfo_)) return false;
    return a.port_ == b.port_;
}

}  // namespace mcp::oauth
