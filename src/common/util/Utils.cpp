#include "common/util/Utils.h"

#include "platform/Errors.h"

namespace common::util {

namespace {

bool isTrimmed(char c) {
    return static_cast<unsigned char>(c) <= ' ';
}

void appendCsvItem(std::string& out, std::string_view item) {
    if (!out.empty()) out.push_back(',');
    out.append(item);
}

}  // namespace

std::string_view Utils::trim(std::string_view text) noexcept {
    while (!text.empty() && isTrimmed(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && isTrimmed(text.back()))
        text.remove_suffix(1);
    return text;
}

std::string Utils::toLowerAscii(std::string_view text) {
    std::string lower(text);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return lower;
}

std::string Utils::bytesToHex(std::span<const std::uint8_t> bytes, std::size_t offset, std::size_t length,
                              std::size_t width, bool spaced, bool ascii) {
    if (offset > bytes.size() || length > bytes.size() - offset)
        throw platform::IndexOutOfBoundsException("Range " + std::to_string(offset) + "+" + std::to_string(length) +
                                                  " lies outside " + std::to_string(bytes.size()) + " bytes");
    if (length == 0) return {};
    if (width == 0) width = length;

    std::string out;
    std::string column;
    auto appendByte = [&](std::uint8_t b) {
        out.push_back(HEX_DIGITS[b >> 4]);
        out.push_back(HEX_DIGITS[b & 0x0F]);
        if (ascii) column.push_back(b >= 32 && b <= 126 ? static_cast<char>(b) : '.');
        if (spaced) out.push_back(' ');
    };
    auto appendColumn = [&] {
        out.append(" [ ").append(column).append(" ]");
        column.clear();
    };

    const std::uint8_t* data = bytes.data() + offset;
    const std::size_t fullLines = length / width;
    for (std::size_t line = 0; line < fullLines; ++line) {
        for (std::size_t i = 0; i < width; ++i)
            appendByte(data[line * width + i]);
        if (ascii) appendColumn();
        if (length > width) out.append("\r\n");
    }
    const std::size_t rest = length % width;
    for (std::size_t i = 0; i < rest; ++i)
        appendByte(data[fullLines * width + i]);
    if (ascii && rest > 0) {
        for (std::size_t i = rest; i < width; ++i) {
            out.append(spaced ? "   " : "  ");
            column.push_back(' ');
        }
        appendColumn();
    }
    return out;
}

std::string Utils::csv(std::initializer_list<std::string_view> items) {
    std::string out;
    for (std::string_view item : items)
        appendCsvItem(out, item);
    return out;
}

std::string Utils::csv(std::span<const std::string> items) {
    std::string out;
    for (const std::string& item : items)
        appendCsvItem(out, item);
    return out;
}

bool Utils::isBlank(std::optional<std::string_view> text) {
    return !text || trim(*text).empty();
}

std::string Utils::defaultString(std::optional<std::string_view> text, std::string_view defaultValue) {
    return std::string(!text || text->empty() ? defaultValue : *text);
}

std::string Utils::pad(int count) {
    return count < 1 ? std::string() : std::string(static_cast<std::size_t>(count), ' ');
}

std::string Utils::rightPad(std::string_view text, int width) {
    std::string out(text);
    if (width > 0 && out.size() < static_cast<std::size_t>(width))
        out.append(static_cast<std::size_t>(width) - out.size(), ' ');
    return out;
}

std::vector<std::string> Utils::splitToArgsArray(std::string_view line) {
    std::vector<std::string> args;
    std::string buffer;
    bool quoted = false;
    for (char c : line) {
        if (c == '"') {
            quoted = !quoted;
        } else if (c == ' ' && !quoted) {
            const std::string_view arg = trim(buffer);
            if (!arg.empty()) args.emplace_back(arg);
            buffer.clear();
        } else {
            buffer.push_back(c);
        }
    }
    if (!buffer.empty()) args.push_back(std::move(buffer));
    return args;
}

std::vector<std::uint8_t> Utils::stripLeadingZeros(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return {};
    std::size_t start = 0;
    while (start < bytes.size() && bytes[start] == 0)
        ++start;
    if (start == bytes.size()) return {0};
    if (start > 0 && (bytes[start] & 0x80) != 0) --start;
    return {bytes.begin() + static_cast<std::ptrdiff_t>(start), bytes.end()};
}

}  // namespace common::util
