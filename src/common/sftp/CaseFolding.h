#pragma once
// Unicode simple (one code point to one) case mappings for case-insensitive name matching. Values
// outside the Unicode range map to themselves, so callers may carry undecodable bytes as such.
#include <string_view>

namespace common::sftp {

class CaseFolding {
public:
    // The simple case folding of c ('A' -> 'a', U+212A KELVIN SIGN -> 'k').
    static char32_t fold(char32_t c) noexcept;
    // The simple upper case of c ('a' -> 'A', U+00B5 MICRO SIGN -> U+039C).
    static char32_t upper(char32_t c) noexcept;

    // Decodes the code point at text[pos] and moves pos past it. A byte that does not start a
    // well-formed UTF-8 sequence (overlong forms and surrogates included) comes back alone as
    // RAW_BYTE_BASE + byte, which no real code point equals.
    static constexpr char32_t RAW_BYTE_BASE = 0x110000;
    static char32_t decodeUtf8(std::string_view text, std::size_t& pos) noexcept;
};

}  // namespace common::sftp
