#include "common/util/LogSafeText.h"

#include <cstdint>

namespace common::util {
namespace {

void appendHex(std::string& out, std::uint8_t byte) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    out += "\\x";
    out += DIGITS[byte >> 4];
    out += DIGITS[byte & 0x0F];
}

// The length of the well-formed UTF-8 sequence at the start of `text` (RFC 3629 section 4), or
// 0: no overlong forms, no UTF-16 surrogates, nothing past U+10FFFF.
std::size_t utf8SequenceLength(std::string_view text) {
    auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
    auto continuation = [&](std::size_t i) { return i < text.size() && (byte(i) & 0xC0) == 0x80; };
    const std::uint8_t lead = byte(0);
    if (lead >= 0xC2 && lead <= 0xDF) return continuation(1) ? 2 : 0;
    if (text.size() < 2) return 0;
    const std::uint8_t second = byte(1);
    if (lead >= 0xE0 && lead <= 0xEF) {
        if (lead == 0xE0 && second < 0xA0) return 0;
        if (lead == 0xED && second > 0x9F) return 0;
        return continuation(1) && continuation(2) ? 3 : 0;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        if (lead == 0xF0 && second < 0x90) return 0;
        if (lead == 0xF4 && second > 0x8F) return 0;
        return continuation(1) && continuation(2) && continuation(3) ? 4 : 0;
    }
    return 0;
}

}  // namespace

std::string escapeForLog(std::string_view text, std::size_t maximumBytes) {
    const std::string_view shown = text.substr(0, maximumBytes);
    std::string out;
    out.reserve(shown.size() + 16);
    std::size_t i = 0;
    while (i < shown.size()) {
        const auto c = static_cast<std::uint8_t>(shown[i]);
        if (c < 0x80) {
            switch (c) {
                case '\\':
                    out += "\\\\";
                    break;
                case '\n':
                    out += "\\n";
                    break;
                case '\r':
                    out += "\\r";
                    break;
                case '\t':
                    out += "\\t";
                    break;
                default:
                    if (c < 0x20 || c == 0x7F)
                        appendHex(out, c);
                    else
                        out += static_cast<char>(c);
            }
            ++i;
            continue;
        }
        const std::size_t length = utf8SequenceLength(shown.substr(i));
        if (length == 0) {
            appendHex(out, c);
            ++i;
        } else if (c == 0xC2 && static_cast<std::uint8_t>(shown[i + 1]) < 0xA0) {
            // U+0080 to U+009F are controls too (CSI among them).
            appendHex(out, c);
            appendHex(out, static_cast<std::uint8_t>(shown[i + 1]));
            i += 2;
        } else {
            out.append(shown.substr(i, length));
            i += length;
        }
    }
    if (text.size() > maximumBytes) out += "\u2026(" + std::to_string(text.size()) + " bytes)";
    return out;
}

}  // namespace common::util
