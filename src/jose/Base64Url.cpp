/*
 * Turns bytes into unpadded base64url text and back, with one constexpr table serving both
 * directions. Encoding takes three bytes at a time and then a short tail, and the text overload
 * simply hands its bytes to the byte overload. Decoding first checks every character and the
 * length, and only then shifts bits, so the second loop can look up characters without testing
 * them again.
 */
#include "jose/Base64Url.h"

#include <openssl/crypto.h>

#include <array>

#include "platform/Errors.h"

namespace jose {
namespace {

constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Inverts the alphabet at compile time: an entry holds the character's six-bit value, or -1 when
// the character is not in the alphabet. The loop stops at 64, so the terminating NUL of the string
// is left at -1.
constexpr std::array<std::int8_t, 256> decodeTable() {
    std::array<std::int8_t, 256> table{};
    for (auto& entry : table)
        entry = -1;
    for (int i = 0; i < 64; ++i)
        table[static_cast<unsigned char>(ALPHABET[i])] = static_cast<std::int8_t>(i);
    return table;
}

constexpr std::array<std::int8_t, 256> DECODE = decodeTable();

}  // namespace

std::string Base64Url::encode(std::span<const std::uint8_t> bytes) {
    std::string out;
    out.reserve((bytes.size() * 4 + 2) / 3);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t n = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
        out.push_back(ALPHABET[(n >> 18) & 63]);
        out.push_back(ALPHABET[(n >> 12) & 63]);
        out.push_back(ALPHABET[(n >> 6) & 63]);
        out.push_back(ALPHABET[n & 63]);
    }
    // One byte left over gives two characters and two bytes give three, with the unused low bits
    // zero. The single byte 0x4D becomes 19 and 16, which is "TQ".
    const std::size_t rest = bytes.size() - i;
    if (rest == 1) {
        const std::uint32_t n = std::uint32_t{bytes[i]} << 16;
        out.push_back(ALPHABET[(n >> 18) & 63]);
        out.push_back(ALPHABET[(n >> 12) & 63]);
    } else if (rest == 2) {
        const std::uint32_t n = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8);
        out.push_back(ALPHABET[(n >> 18) & 63]);
        out.push_back(ALPHABET[(n >> 12) & 63]);
        out.push_back(ALPHABET[(n >> 6) & 63]);
    }
    return out;
}

std::string Base64Url::encode(std::string_view text) {
    return encode(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::vector<std::uint8_t> Base64Url::decode(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (DECODE[c] >= 0) continue;
        if (c == '=')
            throw platform::IllegalArgumentException("base64url must not be padded (\"=\" at position " +
                                                     std::to_string(i) + ")");
        throw platform::IllegalArgumentException("Invalid base64url character at position " + std::to_string(i));
    }
    // A last group of one character would carry only six bits: no byte string encodes to it.
    if (text.size() % 4 == 1)
        throw platform::IllegalArgumentException("Invalid base64url length " + std::to_string(text.size()));

    std::vector<std::uint8_t> out;
    out.reserve(text.size() * 3 / 4);
    // At most twelve bits are held at once. For "TQ", 19 and 16 make 1232 with count 12; shifting
    // by 4 yields 77 (0x4D), and the low four bits left are 0. "TR" would leave 1 and is refused
    // below.
    std::uint32_t bits = 0;
    int count = 0;
    for (const char ch : text) {
        bits = (bits << 6) | static_cast<std::uint32_t>(DECODE[static_cast<unsigned char>(ch)]);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out.push_back(static_cast<std::uint8_t>(bits >> count));
            bits &= (1u << count) - 1;
        }
    }
    // Left-over bits must be zero, else two texts would decode to the same bytes (RFC 4648 section 3.5).
    if (bits != 0) {
        OPENSSL_cleanse(out.data(), out.size());  // the text may have been a private key
        throw platform::IllegalArgumentException("Non-zero trailing bits in base64url");
    }
    return out;
}

}  // namespace jose
