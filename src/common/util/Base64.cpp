#include "common/util/Base64.h"

#include <array>
#include <string>

#include "platform/Errors.h"

namespace common::util {

namespace {

constexpr std::string_view ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view NEW_LINE = "\r\n";
constexpr std::size_t MAX_LINE_LENGTH = 64;

constexpr std::int8_t INVALID = -9;
constexpr std::int8_t WHITE_SPACE = -5;
constexpr std::int8_t PADDING = -1;
constexpr std::uint8_t EQUALS_SIGN = '=';

// Indexed by the low seven bits of an input byte.
constexpr std::array<std::int8_t, 128> makeDecodeTable() {
    std::array<std::int8_t, 128> table{};
    for (auto& entry : table)
        entry = INVALID;
    for (std::size_t i = 0; i < ALPHABET.size(); ++i)
        table[static_cast<unsigned char>(ALPHABET[i])] = static_cast<std::int8_t>(i);
    table['='] = PADDING;
    table['\t'] = WHITE_SPACE;
    table['\n'] = WHITE_SPACE;
    table['\r'] = WHITE_SPACE;
    table[' '] = WHITE_SPACE;
    return table;
}

constexpr std::array<std::int8_t, 128> DECODE_TABLE = makeDecodeTable();

// The six-bit value of an alphabet character; "=" counts as zero where a quartet holds it early.
std::uint32_t sixBits(std::uint8_t c) {
    const std::int8_t v = DECODE_TABLE[c & 0x7F];
    return v >= 0 ? static_cast<std::uint32_t>(v) : 0U;
}

void checkRange(std::size_t size, std::size_t offset, std::size_t length) {
    if (offset > size || length > size - offset)
        throw platform::IndexOutOfBoundsException("Range " + std::to_string(offset) + "+" + std::to_string(length) +
                                                  " lies outside " + std::to_string(size) + " bytes");
}

}  // namespace

std::string Base64::encodeBytes(std::span<const std::uint8_t> source, bool dontBreakLines) {
    return encodeBytes(source, 0, source.size(), dontBreakLines);
}

std::string Base64::encodeBytes(std::span<const std::uint8_t> source, std::size_t offset, std::size_t length,
                                bool dontBreakLines) {
    checkRange(source.size(), offset, length);
    const std::size_t groups = (length + 2) / 3;
    std::string out;
    out.reserve(groups * 4 + (dontBreakLines ? 0 : (groups * 4 / MAX_LINE_LENGTH) * NEW_LINE.size()));

    const std::uint8_t* data = source.data() + offset;
    std::size_t lineLength = 0;
    std::size_t i = 0;
    for (; i + 3 <= length; i += 3) {
        encode3to4(data + i, 3, out);
        lineLength += 4;
        if (!dontBreakLines && lineLength == MAX_LINE_LENGTH) {
            out.append(NEW_LINE);
            lineLength = 0;
        }
    }
    // A short last group is padded and never followed by a line break.
    if (i < length) encode3to4(data + i, length - i, out);
    return out;
}

void Base64::encode3to4(const std::uint8_t* source, std::size_t numSigBytes, std::string& destination) {
    const std::uint32_t value = (static_cast<std::uint32_t>(source[0]) << 16) |
                                (numSigBytes > 1 ? static_cast<std::uint32_t>(source[1]) << 8 : 0U) |
                                (numSigBytes > 2 ? static_cast<std::uint32_t>(source[2]) : 0U);
    destination.push_back(ALPHABET[(value >> 18) & 0x3F]);
    destination.push_back(ALPHABET[(value >> 12) & 0x3F]);
    destination.push_back(numSigBytes > 1 ? ALPHABET[(value >> 6) & 0x3F] : '=');
    destination.push_back(numSigBytes > 2 ? ALPHABET[value & 0x3F] : '=');
}

std::optional<std::vector<std::uint8_t>> Base64::decode(std::string_view text) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    return decode(std::span<const std::uint8_t>(bytes, text.size()), 0, text.size());
}

std::optional<std::vector<std::uint8_t>> Base64::decode(std::span<const std::uint8_t> source, std::size_t offset,
                                                        std::size_t length) {
    checkRange(source.size(), offset, length);
    std::vector<std::uint8_t> out;
    out.reserve(length * 3 / 4);
    std::uint8_t quartet[4];
    std::size_t quartetLength = 0;

    for (std::size_t i = offset; i < offset + length; ++i) {
        const std::uint8_t c = static_cast<std::uint8_t>(source[i] & 0x7F);
        const std::int8_t kind = DECODE_TABLE[c];
        // Nothing is written about the refused byte: the text may be part of a key file.
        if (kind == INVALID) return std::nullopt;
        if (kind == WHITE_SPACE) continue;
        quartet[quartetLength++] = c;
        if (quartetLength == 4) {
            decode4to3(quartet, out);
            quartetLength = 0;
            // Padding ends the data; whatever follows is not looked at.
            if (c == EQUALS_SIGN) break;
        }
    }
    return out;
}

std::size_t Base64::decode4to3(const std::uint8_t quartet[4], std::vector<std::uint8_t>& destination) {
    if (quartet[2] == EQUALS_SIGN) {
        destination.push_back(static_cast<std::uint8_t>((sixBits(quartet[0]) << 2) | (sixBits(quartet[1]) >> 4)));
        return 1;
    }
    if (quartet[3] == EQUALS_SIGN) {
        const std::uint32_t value =
            (sixBits(quartet[0]) << 18) | (sixBits(quartet[1]) << 12) | (sixBits(quartet[2]) << 6);
        destination.push_back(static_cast<std::uint8_t>(value >> 16));
        destination.push_back(static_cast<std::uint8_t>(value >> 8));
        return 2;
    }
    const std::uint32_t value =
        (sixBits(quartet[0]) << 18) | (sixBits(quartet[1]) << 12) | (sixBits(quartet[2]) << 6) | sixBits(quartet[3]);
    destination.push_back(static_cast<std::uint8_t>(value >> 16));
    destination.push_back(static_cast<std::uint8_t>(value >> 8));
    destination.push_back(static_cast<std::uint8_t>(value));
    return 3;
}

std::vector<std::uint8_t> Base64::decodeStrict(std::string_view text) {
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    std::size_t end = text.size();
    std::size_t padding = 0;
    while (end > 0 && text[end - 1] == '=' && padding < 2) {
        --end;
        ++padding;
    }
    if (padding > 0 && text.size() % 4 != 0)
        throw platform::IllegalArgumentException("Invalid Base64 padding: the text's length is not a multiple of 4");
    if (end % 4 == 1) throw platform::IllegalArgumentException("Invalid Base64 length: a last unit of one character");
    std::vector<std::uint8_t> bytes;
    bytes.reserve(end / 4 * 3 + 2);
    std::uint32_t bits = 0;
    int count = 0;
    for (std::size_t i = 0; i < end; ++i) {
        const int v = value(text[i]);
        if (v < 0)
            throw platform::IllegalArgumentException("Illegal Base64 character at index " + std::to_string(i) +
                                                     " (code " + std::to_string(static_cast<unsigned char>(text[i])) +
                                                     ")");
        bits = (bits << 6) | static_cast<std::uint32_t>(v);
        if (++count == 4) {
            bytes.push_back(static_cast<std::uint8_t>(bits >> 16));
            bytes.push_back(static_cast<std::uint8_t>(bits >> 8));
            bytes.push_back(static_cast<std::uint8_t>(bits));
            bits = 0;
            count = 0;
        }
    }
    if (count == 2) bytes.push_back(static_cast<std::uint8_t>(bits >> 4));
    if (count == 3) {
        bytes.push_back(static_cast<std::uint8_t>(bits >> 10));
        bytes.push_back(static_cast<std::uint8_t>(bits >> 2));
    }
    return bytes;
}

}  // namespace common::util
