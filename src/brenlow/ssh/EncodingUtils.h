#pragma once
// UTF-8 conversions for texts the protocol carries as raw bytes (authentication messages).
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brenlow::ssh {

class EncodingUtils {
public:
    EncodingUtils() = delete;

    // The text's bytes. Text that is not well-formed UTF-8 throws platform::IllegalStateException.
    static std::vector<std::uint8_t> getUTF8Bytes(std::string_view text);
    // The bytes as text. Bytes that are not well-formed UTF-8 throw
    // platform::IllegalStateException rather than being altered silently.
    static std::string getUTF8String(std::span<const std::uint8_t> bytes);
};

}  // namespace brenlow::ssh
