#pragma once
// The origin rules of the Pellix sign-in: which issuers the node accepts, which endpoints a
// discovery document may name, and how two issuer texts compare.
//
// Issuers are kept in canonical form: scheme and host in lower case (an IPv6 literal keeps its
// brackets), the port left out when it is the scheme's default, the path ("" or "/") as given.
// So "https://Node.example:443" and "https://node.example" are one issuer, while a trailing "/"
// still makes a different one (OpenID Connect compares issuers as exact strings).
//
// Stateless; any thread.
#include <string>
#include <string_view>

#include "mcp/oauth/Uri.h"

namespace mcpcov::nodeonboarding {

class IssuerOrigin {
public:
    IssuerOrigin() = delete;

    // The issuer rule: parsed ("." and ".." path segments removed), then refused with
    // IllegalArgumentException "Issuer must be a canonical origin" when it has user information, a
    // query or a fragment, no host, or a path other than "" or "/", and with
    // IllegalArgumentException "Issuer requires HTTPS; HTTP is limited to literal loopback" unless
    // its scheme is https, or http on exactly 127.0.0.1 or [::1]. Text that is no URI fails with
    // the parser's mcp::oauth::UriSyntaxException. Returns the canonical form.
    static mcp::oauth::Uri validateIssuer(std::string_view text);

    // The endpoint a discovery document names, when its scheme and host equal the issuer's
    // (ignoring case), its effective port equals the issuer's and it has no user information,
    // query or fragment; the path is free. Otherwise IllegalStateException "OIDC endpoint escaped
    // the configured issuer". The endpoint is returned as received.
    static mcp::oauth::Uri sameOrigin(const mcp::oauth::Uri& issuer, std::string_view endpoint);

    // The explicit port, else 443 for https (any case) and 80 for any other scheme.
    static int effectivePort(const mcp::oauth::Uri& uri);

    // The canonical text of an absolute URI with a host: the scheme and host lower-cased and a
    // default port left out; path, query and fragment as they are.
    static std::string canonicalText(const mcp::oauth::Uri& uri);

    // Whether two issuer texts name the same issuer in canonical form; text that is not an
    // absolute URI with a host equals nothing.
    static bool sameIssuer(std::string_view a, std::string_view b);

    // The URL of an absolute path on the issuer's origin: the path replaces the issuer's.
    static std::string resolve(const mcp::oauth::Uri& issuer, std::string_view absolutePath);
};

}  // namespace mcpcov::nodeonboarding
