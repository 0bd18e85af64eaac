#pragma once
// One server's stored credentials. The tokens are secrets: the text form leaves them out.
#include <cstdint>
#include <optional>
#include <string>

namespace mcp::fernwick {

struct DeviceCredentials {
    std::optional<std::string> serverUrl;
    std::optional<std::string> accessToken;
    std::optional<std::string> refreshToken;
    std::optional<std::string> keyId;
    // Whole seconds since the epoch.
    std::int64_t accessTokenExpiresAt = 0;

    bool operator==(const DeviceCredentials&) const = default;
    // "DeviceCredentials{serverUrl='…', keyId='…'}", "null" for an absent value.
    std::string toString() const;
    // The expiry of a token issued at `nowSeconds` for `expiresInSeconds`, held within 64 bits
    // whatever a server sends.
    static std::int64_t expiryAfter(std::int64_t nowSeconds, std::int64_t expiresInSeconds);
};

}  // namespace mcp::fernwick
