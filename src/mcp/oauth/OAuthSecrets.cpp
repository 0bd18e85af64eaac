/*
 * Turns random bytes into URL-friendly text and wraps the digest and comparison that go with such
 * tokens. Failures of the OpenSSL calls surface as exceptions, so a caller never goes on with a
 * half-filled buffer.
 */
#include "mcp/oauth/OAuthSecrets.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <vector>

#include "common/util/Arrays.h"
#include "platform/Errors.h"

namespace mcp::oauth {

std::string randomToken(std::size_t byteCount) {
    std::vector<std::uint8_t> bytes(byteCount);
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1)
        throw platform::IllegalStateException("RAND_bytes failed");
    return base64Url(bytes);
}

std::string base64Url(std::span<const std::uint8_t> bytes) {
    static constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    // This is the exact unpadded length: 32 bytes give 130 / 3 = 43 characters and 24 bytes give
    // 98 / 3 = 32.
    out.reserve((bytes.size() * 4 + 2) / 3);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        out += ALPHABET[(v >> 18) & 63];
        out += ALPHABET[(v >> 12) & 63];
        out += ALPHABET[(v >> 6) & 63];
        out += ALPHABET[v & 63];
    }
    std::size_t rest = bytes.size() - i;
    if (rest == 1) {
        // One leftover byte fills two characters, the low four bits of the second being zero: 0xFF
        // becomes "_w".
        std::uint32_t v = bytes[i] << 16;
        out += ALPHABET[(v >> 18) & 63];
        out += ALPHABET[(v >> 12) & 63];
    } else if (rest == 2) {
        // Two leftover bytes are 16 bits, so three characters carry them with two zero bits at the
        // end.
        std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8);
        out += ALPHABET[(v >> 18) & 63];
        out += ALPHABET[(v >> 12) & 63];
        out += ALPHABET[(v >> 6) & 63];
    }
    return out;
}

std::array<std::uint8_t, 32> sha256(std::string_view text) {
    std::array<std::uint8_t, 32> digest{};
    unsigned int length = 0;
    // The reported length must fill the array too, or trailing zeros would pass for digest bytes.
    if (EVP_Digest(text.data(), text.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 ||
        length != digest.size()) {
        throw platform::IllegalStateException("SHA-256 is unavailable");
    }
    return digest;
}

bool constantTimeEquals(std::string_view a, std::string_view b) noexcept {
    return common::util::Arrays::constantTimeEquals(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(a.data()), a.size()),
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(b.data()), b.size()));
}

}  // namespace mcp::oauth
