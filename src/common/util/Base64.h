#pragma once
// Standard-alphabet Base64 with "=" padding. The decoder is deliberately lenient: it skips
// white space, stops after a padded quartet and drops an incomplete last quartet, because the
// key-file readers rely on exactly that behaviour.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace common::util {

class Base64 {
public:
    Base64() = delete;

    // The Base64 text of the whole source. Unless `dontBreakLines`, a CR LF follows every 64
    // characters of full groups (so input lengths that are multiples of 48 end with CR LF).
    static std::string encodeBytes(std::span<const std::uint8_t> source, bool dontBreakLines);
    // The same over `length` bytes from `offset`; throws IndexOutOfBoundsException when the
    // range leaves the source.
    static std::string encodeBytes(std::span<const std::uint8_t> source, std::size_t offset, std::size_t length,
                                   bool dontBreakLines);

    // Decodes the text's bytes. An invalid character prints one line to standard error and gives
    // nullopt; missing padding is no failure (the incomplete quartet is lost).
    static std::optional<std::vector<std::uint8_t>> decode(std::string_view text);
    // The same over `length` bytes from `offset`; positions in the error line count from the
    // start of `source`. Throws IndexOutOfBoundsException when the range leaves the source.
    static std::optional<std::vector<std::uint8_t>> decode(std::span<const std::uint8_t> source, std::size_t offset,
                                                           std::size_t length);
    // RFC 4648 section 4 for bytes an agent or peer sends: padding optional, and white space,
    // line breaks or any other stray character refused (IllegalArgumentException), so no byte
    // is dropped or changed silently.
    static std::vector<std::uint8_t> decodeStrict(std::string_view text);

private:
    static void encode3to4(const std::uint8_t* source, std::size_t numSigBytes, std::string& destination);
    static std::size_t decode4to3(const std::uint8_t quartet[4], std::vector<std::uint8_t>& destination);
};

}  // namespace common::util
