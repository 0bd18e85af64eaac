#pragma once
// URI references of RFC 3986, parsed once and compared as the authorisation server needs: the
// issuer check, registered redirect URIs and the "resource" parameter.
//
// Equality: both opaque or both hierarchical; scheme and host equal without regard to case; the
// port equal; every other component (user information, path, query, fragment, or the whole
// scheme-specific part of an opaque URI) equal, with the hex digits of percent-escapes compared
// without regard to case. An absent component differs from an empty one ("x?" is not "x").
#include <optional>
#include <string>
#include <string_view>

#include "platform/Errors.h"

namespace mcp::oauth {

// Text that is not a URI reference. The message names the component and the index of the
// offending character, then the text.
class UriSyntaxException : public platform::IllegalArgumentException {
public:
    using platform::IllegalArgumentException::IllegalArgumentException;
};

class Uri {
public:
    // Throws UriSyntaxException.
    static Uri parse(std::string_view text);
    // The URI, or none when the text is not one.
    static std::optional<Uri> tryParse(std::string_view text) noexcept;

    // The text exactly as parsed.
    const std::string& text() const noexcept { return text_; }
    const std::optional<std::string>& scheme() const noexcept { return scheme_; }
    bool isAbsolute() const noexcept { return scheme_.has_value(); }
    // An absolute URI whose scheme-specific part does not begin with "/" ("mailto:a@b").
    bool isOpaque() const noexcept { return opaque_; }
    // Everything between "scheme:" and the fragment.
    const std::string& schemeSpecificPart() const noexcept { return schemeSpecificPart_; }
    bool hasAuthority() const noexcept { return authority_.has_value(); }
    const std::optional<std::string>& userInfo() const noexcept { return userInfo_; }
    // The host as written (an IPv6 literal keeps its brackets); none when the authority is empty
    // or absent.
    const std::optional<std::string>& host() const noexcept { return host_; }
    // -1 when the authority names none.
    int port() const noexcept { return port_; }
    const std::string& path() const noexcept { return path_; }
    const std::optional<std::string>& query() const noexcept { return query_; }
    const std::optional<std::string>& fragment() const noexcept { return fragment_; }

    friend bool operator==(const Uri& a, const Uri& b) noexcept;

private:
    Uri() = default;

    std::string text_;
    std::optional<std::string> scheme_;
    bool opaque_ = false;
    std::string schemeSpecificPart_;
    std::optional<std::string> authority_;
    std::optional<std::string> userInfo_;
    std::optional<std::string> host_;
    int port_ = -1;
    std::string path_;
    std::optional<std::string> query_;
    std::optional<std::string> fragment_;
};

// ASCII case-insensitive equality, for schemes, hosts and header values.
bool equalsIgnoreCase(std::string_view a, std::string_view b) noexcept;

}  // namespace mcp::oauth
