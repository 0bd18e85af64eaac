#pragma once
// How the Pellix sign-in writes and compares issuers. An issuer is kept in canonical form: scheme
// and host in lower case, an IP literal in its canonical form (an IPv6 one keeps its brackets),
// the port left out when it is the scheme's default, the path ("" or "/") as given. So
// "https://Node.example:443" and "https://node.example" are one issuer, while a trailing "/" still
// makes another (OpenID Connect compares issuers as exact strings).
//
// Stateless; any thread.
#include <string>
#include <string_view>

#include "mcp/oauth/Uri.h"

namespace mcpcov::nodeonboarding {

class IssuerOrigin {
public:
    IssuerOrigin() = delete;

    // The host as a browser writes it in an Origin header: lower case, an IP literal in its
    // canonical form (IPv6 compressed, in brackets).
    static std::string canonicalHost(const std::string& host);
    // The canonical text of an absolute URI with a host (IllegalArgumentException otherwise):
    // user information, path, query and fragment as they are.
    static std::string canonicalText(const mcp::oauth::Uri& uri);
    // Whether two issuer texts name the same issuer in canonical form; text that is not an
    // absolute URI with a host equals nothing.
    static bool sameIssuer(std::string_view a, std::string_view b);
    // The URL of an absolute path on the issuer's origin: the path replaces the issuer's.
    static std::string resolve(const mcp::oauth::Uri& issuer, std::string_view absolutePath);
    // RFC 3986 section 5.2.4.
    static std::string removeDotSegments(std::string_view path);
};

}  // namespace mcpcov::nodeonboarding
