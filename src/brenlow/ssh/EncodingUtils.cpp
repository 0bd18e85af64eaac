#include "brenlow/ssh/EncodingUtils.h"

#include "platform/Charset.h"
#include "platform/Errors.h"

namespace brenlow::ssh {
namespace {

// Sanitising changes nothing in well-formed UTF-8 (a U+FFFD already present stays as it is).
void checkUtf8(std::string_view text) {
    if (platform::sanitizeUtf8(text) != text) throw platform::IllegalStateException("Malformed UTF-8 data");
}

}  // namespace

std::vector<std::uint8_t> EncodingUtils::getUTF8Bytes(std::string_view text) {
    checkUtf8(text);
    return {text.begin(), text.end()};
}

std::string EncodingUtils::getUTF8String(std::span<const std::uint8_t> bytes) {
    std::string text(bytes.begin(), bytes.end());
    checkUtf8(text);
    return text;
}

}  // namespace brenlow::ssh
