#pragma once
// base64url (RFC 4648 section 5) as JOSE writes it (RFC 7515 section 2): no padding, no line
// breaks. The decoder is strict: one text per byte string, so nothing is dropped or changed silently.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace jose {

class Base64Url {
public:
    Base64Url() = delete;

    static std::string encode(std::span<const std::uint8_t> bytes);
    static std::string encode(std::string_view text);
    // Throws IllegalArgumentException for padding, white space, any character outside the
    // base64url alphabet, a length that no byte string has, or non-zero bits after the last byte.
    // The message names the position, never the text (which may be key material).
    static std::vector<std::uint8_t> decode(std::string_view text);
};

}  // namespace jose
