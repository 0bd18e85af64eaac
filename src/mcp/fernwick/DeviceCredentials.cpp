/*
 * Gives credentials their text form and computes a token's expiry, which stops at the 64-bit
 * limits instead of wrapping.
 */
#include "mcp/fernwick/DeviceCredentials.h"

#include <limits>

namespace mcp::fernwick {

std::string DeviceCredentials::toString() const {
    return "DeviceCredentials{serverUrl='" + serverUrl.value_or("null") + "', keyId='" + keyId.value_or("null") + "'}";
}

std::int64_t DeviceCredentials::expiryAfter(std::int64_t nowSeconds, std::int64_t expiresInSeconds) {
    std::int64_t expiry = 0;
    if (!__builtin_add_overflow(nowSeconds, expiresInSeconds, &expiry)) return expiry;
    // A sum overflows only towards the sign of both operands, so the lifetime's sign picks the
    // limit.
    return expiresInSeconds > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

}  // namespace mcp::fernwick
