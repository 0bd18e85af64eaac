#include "fernwick/lib/ServerUrlNormalizer.h"

#include <cstdint>
#include <limits>
#include <string_view>

#include "platform/Errors.h"

namespace fernwick::lib {

namespace {

// The URI is parsed by the generic syntax of RFC 2396 with the bracketed IPv6 literals of
// RFC 2732. The parse works on code points: characters above U+007F count as RFC 2396 "escaped"
// (an "other" character) wherever escapes are allowed, except space and control characters.

struct SyntaxError {};  // the text is not a URI at all
struct NotAServer {};   // the authority is not server-based: it names no host

bool isAlpha(char32_t c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool isDigit(char32_t c) {
    return c >= '0' && c <= '9';
}
bool isAlnum(char32_t c) {
    return isAlpha(c) || isDigit(c);
}
bool isHex(char32_t c) {
    return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool isOneOf(char32_t c, std::string_view set) {
    return c < 0x80 && set.find(static_cast<char>(c)) != std::string_view::npos;
}

// Unicode space separators, line and paragraph separators.
bool isSpaceChar(char32_t c) {
    return c == 0x20 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
           c == 0x202F || c == 0x205F || c == 0x3000;
}
bool isControl(char32_t c) {
    return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}
// What "blank" means for the raw text: the space characters above minus the non-breaking ones,
// and the ASCII separators and layout controls.
bool isWhitespace(char32_t c) {
    if (c == 0xA0 || c == 0x2007 || c == 0x202F) return false;
    return isSpaceChar(c) || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F);
}

// RFC 2396 section 2.3 "unreserved" (alphanum and mark).
bool isUnreserved(char32_t c) {
    return isAlnum(c) || isOneOf(c, "-_.!~*'()");
}
bool isOther(char32_t c) {
    return c > 0x80 && !isSpaceChar(c) && !isControl(c);
}

std::u32string decodeUtf8(std::string_view text) {
    std::u32string out;
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        int length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
        if (length == 0 || i + length > text.size()) throw SyntaxError{};
        char32_t c = length == 1 ? lead : lead & (0x7F >> length);
        for (int k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) throw SyntaxError{};
            c = (c << 6) | (next & 0x3F);
        }
        static constexpr char32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
        if (c < smallest[length] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) throw SyntaxError{};
        out.push_back(c);
        i += length;
    }
    return out;
}

std::string encodeAscii(std::u32string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char32_t c : text)
        out.push_back(static_cast<char>(c));  // only called on ASCII-only host and port text
    return out;
}

class UriParser {
public:
    explicit UriParser(std::u32string text) : s_(std::move(text)) {}

    std::u32string scheme;
    std::u32string host;  // empty: no host (none, empty or registry-based authority)
    bool hasUserInfo = false;
    long long port = -1;
    std::u32string path;
    bool hasQuery = false;
    bool hasFragment = false;

    // Expects "scheme://..." (the caller has put the scheme there).
    void parse() {
        const std::size_t n = s_.size();
        std::size_t colon = s_.find(U':');
        if (colon == std::u32string::npos || colon == 0 || !isAlpha(s_[0])) throw SyntaxError{};
        for (std::size_t i = 1; i < colon; ++i)
            if (!isAlnum(s_[i]) && !isOneOf(s_[i], "+-.")) throw SyntaxError{};
        scheme = s_.substr(0, colon);
        std::size_t p = colon + 1;
        if (!(p + 1 < n && s_[p] == '/' && s_[p + 1] == '/')) throw SyntaxError{};
        p += 2;
        std::size_t authorityEnd = p;
        while (authorityEnd < n && !isOneOf(s_[authorityEnd], "/?#"))
            ++authorityEnd;
        // An empty authority is allowed only before a path, query or fragment (so "https://"
        // alone is not a URI, but "https:///" is one without a host).
        if (authorityEnd > p)
            parseAuthority(p, authorityEnd);
        else if (authorityEnd == n)
            throw SyntaxError{};
        p = authorityEnd;

        std::size_t q = p;
        while (q < n && !isOneOf(s_[q], "?#"))
            ++q;
        checkChars(p, q, [](char32_t c) { return isUnreserved(c) || isOneOf(c, ":@&=+$,;/"); });
        path = s_.substr(p, q - p);
        p = q;
        if (p < n && s_[p] == '?') {
            hasQuery = true;
            q = ++p;
            while (q < n && s_[q] != '#')
                ++q;
            checkChars(p, q, isUric);
            p = q;
        }
        if (p < n && s_[p] == '#') {
            hasFragment = true;
            checkChars(p + 1, n, isUric);
            p = n;
        }
    }

private:
    // RFC 2396 "uric" with the brackets RFC 2732 adds to "reserved".
    static bool isUric(char32_t c) { return isUnreserved(c) || isOneOf(c, ";/?:@&=+$,[]"); }

    // Every character in [from, to) passes `allowed` or is an escape ("%" two hex digits, or an
    // "other" character); a malformed escape is a syntax error.
    template <typename Allowed>
    std::size_t scan(std::size_t from, std::size_t to, Allowed allowed) const {
        std::size_t p = from;
        while (p < to) {
            const char32_t c = s_[p];
            if (allowed(c)) {
                ++p;
            } else if (c == '%') {
                if (p + 3 > to || !isHex(s_[p + 1]) || !isHex(s_[p + 2])) throw SyntaxError{};
                p += 3;
            } else if (isOther(c)) {
                ++p;
            } else {
                break;
            }
        }
        return p;
    }
    template <typename Allowed>
    void checkChars(std::size_t from, std::size_t to, Allowed allowed) const {
        if (scan(from, to, allowed) != to) throw SyntaxError{};
    }

    void parseAuthority(std::size_t from, std::size_t to) {
        const bool bracketed = s_.substr(from, to - from).find(U']') != std::u32string::npos;
        // Server-based authorities may hold raw "%" only for an IPv6 scope id.
        const bool serverChars = scan(from, to, [bracketed](char32_t c) {
                                     return isUnreserved(c) || isOneOf(c, ";:&=+$,@[].") || (bracketed && c == '%');
                                 }) == to;
        const bool registryChars =
            scan(from, to, [](char32_t c) { return isUnreserved(c) || isOneOf(c, "$,;:@&=+"); }) == to;
        if (!serverChars) throw SyntaxError{};
        try {
            parseServer(from, to);
        } catch (const NotAServer&) {
            // RFC 2396 section 3.2: what is no server may still be a registry-based name, which
            // names no host; anything else is no URI.
            if (!registryChars) throw SyntaxError{};
            host.clear();
            hasUserInfo = false;
            port = -1;
        }
    }

    void parseServer(std::size_t from, std::size_t to) {
        std::size_t p = from;
        if (auto at = s_.find(U'@', p); at != std::u32string::npos && at < to) {
            checkUserInfo(p, at);
            hasUserInfo = true;
            p = at + 1;
        }
        if (p < to && s_[p] == '[') {
            std::size_t close = s_.find(U']', p);
            if (close == std::u32string::npos || close >= to || close == p + 1) throw NotAServer{};
            std::size_t percent = s_.find(U'%', p);
            std::size_t addressEnd = percent < close ? percent : close;
            if (!isIpv6(p + 1, addressEnd)) throw NotAServer{};
            if (addressEnd < close) {
                if (addressEnd + 1 == close) throw NotAServer{};
                for (std::size_t i = addressEnd + 1; i < close; ++i)
                    if (!isAlnum(s_[i]) && !isOneOf(s_[i], "_.")) throw NotAServer{};
            }
            host = s_.substr(p, close + 1 - p);
            p = close + 1;
        } else {
            std::size_t q = ipv4End(p, to);
            if (q == p) q = hostnameEnd(p, to);
            host = s_.substr(p, q - p);
            p = q;
        }
        if (p < to && s_[p] == ':') {
            std::size_t q = ++p;
            while (q < to && isDigit(s_[q]))
                ++q;
            if (q > p) {
                long long value = 0;
                for (std::size_t i = p; i < q; ++i) {
                    value = value * 10 + (s_[i] - '0');
                    if (value > std::numeric_limits<std::int32_t>::max()) throw NotAServer{};
                }
                port = value;
                p = q;
            }
        }
        if (p < to) throw NotAServer{};
    }

    void checkUserInfo(std::size_t from, std::size_t to) const {
        if (scan(from, to, [](char32_t c) { return isUnreserved(c) || isOneOf(c, ";:&=+$,"); }) != to)
            throw NotAServer{};
    }

    // The end of a dotted-quad IPv4 address at `from` followed by the end or ":", else `from`.
    std::size_t ipv4End(std::size_t from, std::size_t to) const {
        std::size_t p = from;
        for (int part = 0; part < 4; ++part) {
            if (part > 0) {
                if (p >= to || s_[p] != '.') return from;
                ++p;
            }
            std::size_t start = p;
            int value = 0;
            while (p < to && isDigit(s_[p]) && p - start < 3)
                value = value * 10 + (s_[p++] - '0');
            if (p == start || value > 255 || (p < to && isDigit(s_[p]))) return from;
        }
        return (p == to || s_[p] == ':') ? p : from;
    }

    // RFC 2396 section 3.2.2: hostname = *( domainlabel "." ) toplabel [ "." ], labels of
    // letters, digits and inner hyphens, the last one starting with a letter.
    std::size_t hostnameEnd(std::size_t from, std::size_t to) const {
        std::size_t p = from;
        std::size_t lastLabel = std::u32string::npos;
        while (p < to && isAlnum(s_[p])) {
            lastLabel = p;
            while (p < to && (isAlnum(s_[p]) || s_[p] == '-'))
                ++p;
            if (s_[p - 1] == '-') throw NotAServer{};
            if (p < to && s_[p] == '.')
                ++p;
            else
                break;
        }
        if (lastLabel == std::u32string::npos) throw NotAServer{};
        if (p < to && s_[p] != ':') throw NotAServer{};
        if (lastLabel > from && !isAlpha(s_[lastLabel])) throw NotAServer{};
        return p;
    }

    // RFC 2373 section 2.2 text forms: eight groups of one to four hex digits, one "::" standing
    // for at least one group of zeros, and a dotted IPv4 address for the last two groups.
    bool isIpv6(std::size_t from, std::size_t to) const {
        std::u32string_view text(s_.data() + from, to - from);
        const std::size_t gap = text.find(U"::");
        if (gap != std::u32string_view::npos && text.find(U"::", gap + 1) != std::u32string_view::npos) return false;
        int groups = 0;
        bool sawIpv4 = false;
        auto countGroups = [&](std::u32string_view side, bool lastSide) {
            if (side.empty()) return true;
            std::size_t start = 0;
            for (;;) {
                std::size_t colon = side.find(U':', start);
                std::u32string_view group =
                    side.substr(start, colon == std::u32string_view::npos ? side.npos : colon - start);
                const bool last = colon == std::u32string_view::npos;
                if (group.empty()) return false;
                if (last && lastSide && group.find(U'.') != std::u32string_view::npos) {
                    std::u32string quad(group);
                    UriParser inner(quad);
                    if (inner.ipv4End(0, quad.size()) != quad.size()) return false;
                    groups += 2;
                    sawIpv4 = true;
                } else {
                    if (group.size() > 4) return false;
                    for (char32_t c : group)
                        if (!isHex(c)) return false;
                    ++groups;
                }
                if (last) return true;
                start = colon + 1;
            }
        };
        if (gap == std::u32string_view::npos) return countGroups(text, true) && groups == 8;
        if (!countGroups(text.substr(0, gap), false)) return false;
        if (sawIpv4) return false;
        if (!countGroups(text.substr(gap + 2), true)) return false;
        return groups < 8;
    }

    std::u32string s_;
};

bool startsWithScheme(std::string_view text) {
    if (text.empty() || !isAlpha(static_cast<unsigned char>(text[0]))) return false;
    std::size_t i = 1;
    while (i < text.size() && (isAlnum(static_cast<unsigned char>(text[i])) || isOneOf(text[i], "+.-")))
        ++i;
    return text.substr(i, 3) == "://";
}

bool isBlank(std::string_view raw) {
    try {
        for (char32_t c : decodeUtf8(raw))
            if (!isWhitespace(c)) return false;
        return true;
    } catch (const SyntaxError&) {
        return false;
    }
}

}  // namespace

std::string ServerUrlNormalizer::normalize(const std::optional<std::string>& raw) {
    if (!raw || isBlank(*raw)) throw platform::IllegalArgumentException("Server URL cannot be blank");
    std::string_view trimmed(*raw);
    while (!trimmed.empty() && static_cast<unsigned char>(trimmed.front()) <= 0x20)
        trimmed.remove_prefix(1);
    while (!trimmed.empty() && static_cast<unsigned char>(trimmed.back()) <= 0x20)
        trimmed.remove_suffix(1);
    const std::string candidate = startsWithScheme(trimmed) ? std::string(trimmed) : "https://" + std::string(trimmed);

    std::optional<UriParser> uri;
    try {
        uri.emplace(decodeUtf8(candidate));
        uri->parse();
    } catch (const SyntaxError&) {
        throw platform::IllegalArgumentException("Invalid server URL: " + *raw);
    }

    std::string scheme = encodeAscii(uri->scheme);
    for (char& c : scheme)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (scheme != "https" && scheme != "http")
        throw platform::IllegalArgumentException("Server URL scheme must be http or https");
    if (uri->host.empty()) throw platform::IllegalArgumentException("Server URL must include a host");
    // A non-empty path always starts with "/" here, so only "/" itself is no path.
    if (!uri->path.empty() && uri->path != U"/")
        throw platform::IllegalArgumentException("Server URL must not include a path");
    if (uri->hasQuery || uri->hasFragment || uri->hasUserInfo)
        throw platform::IllegalArgumentException("Server URL must not include user-info, query, or fragment");

    std::string normalized = scheme;
    normalized += "://";
    normalized += encodeAscii(uri->host);
    if (uri->port >= 0) {
        normalized += ':';
        normalized += std::to_string(uri->port);
    }
    return normalized;
}

}  // namespace fernwick::lib
