#pragma once
// The canonical form of a Fernwick server's base URL: scheme "://" host [":" port]. It names the
// server everywhere: in the stored credentials, as the store's directory, and under every request URL.
#include <optional>
#include <string>

namespace fernwick::lib {

class ServerUrlNormalizer {
public:
    ServerUrlNormalizer() = delete;
    // Throws IllegalArgumentException with one of: "Server URL cannot be blank", "Invalid server
    // URL: " + raw, "Server URL scheme must be http or https", "Server URL must include a host",
    // "Server URL must not include a path", "Server URL must not include user-info, query, or fragment".
    static std::string normalize(const std::optional<std::string>& raw);
};

}  // namespace fernwick::lib
