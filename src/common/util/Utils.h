#pragma once
// Text helpers shared by the library: hex text and dumps, comma joining, blank tests, padding,
// command-line splitting and minimal integer encodings.
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace common::util {

class Utils {
public:
    Utils() = delete;

    static constexpr std::string_view HEX_DIGITS = "0123456789abcdef";

    // A hex dump of `length` bytes from `offset` in lines of `width` bytes (0: one line). `spaced`
    // puts a space after each byte, `ascii` adds a " [ ... ]" column of printable characters.
    // Lines end in "\r\n" only when there is more than one. Throws IndexOutOfBoundsException when
    // the range leaves the bytes.
    static std::string bytesToHex(std::span<const std::uint8_t> bytes, std::size_t offset, std::size_t length,
                                  std::size_t width, bool spaced, bool ascii);
    // Plain lower-case hex, two digits per byte.
    static std::string bytesToHex(std::span<const std::uint8_t> bytes) {
        return bytesToHex(bytes, 0, bytes.size(), 0, false, false);
    }

    // The items joined with ","; leading empty items leave no comma, later ones do.
    static std::string csv(std::initializer_list<std::string_view> items);
    static std::string csv(std::span<const std::string> items);
    template <typename... Items>
    requires(std::convertible_to<const Items&, std::string_view>&&...) static std::string csv(const Items&... items) {
        return csv({std::string_view(items)...});
    }

    // The text without the characters 0 to 32 at either end; views into `text`.
    static std::string_view trim(std::string_view text) noexcept;
    // A copy with "A" to "Z" lower-cased and every other byte as it is (no locale).
    static std::string toLowerAscii(std::string_view text);
    // True for no text or a text of characters 0 to 32 only. Pass nullopt or nullptr for "no
    // text"; a null C string is not accepted.
    static bool isBlank(std::optional<std::string_view> text);
    static bool isBlank(std::nullptr_t) noexcept { return true; }
    static bool isNotBlank(std::optional<std::string_view> text) { return !isBlank(text); }
    static bool isNotBlank(std::nullptr_t) noexcept { return false; }

    // The default when the text is absent or empty, else the text.
    static std::string defaultString(std::optional<std::string_view> text, std::string_view defaultValue);
    static std::string defaultString(std::nullptr_t, std::string_view defaultValue) {
        return std::string(defaultValue);
    }

    // `count` spaces; "" for a count below 1.
    static std::string pad(int count);
    // The text followed by spaces up to `width` characters; a longer text unchanged.
    static std::string rightPad(std::string_view text, int width);

    // Splits a command line at spaces outside double quotes; quotes are dropped, a quote left
    // open runs to the end, and only the space separates (tabs are ordinary characters).
    static std::vector<std::string> splitToArgsArray(std::string_view line);

    // The bytes without leading zeros, keeping one zero when the next byte has its top bit set
    // (so the value stays positive). All-zero input gives a single zero byte, empty gives empty.
    static std::vector<std::uint8_t> stripLeadingZeros(std::span<const std::uint8_t> bytes);

    // No thread dump is available on this platform; the monitor logs whatever this returns.
    static std::string generateThreadDump(std::span<const std::string> threadNames) { return {}; }
};

}  // namespace common::util
