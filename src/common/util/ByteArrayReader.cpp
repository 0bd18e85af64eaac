#include "common/util/ByteArrayReader.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>

#include "platform/Charset.h"
#include "platform/Errors.h"

namespace common::util {

namespace {

enum TextMode : int { kOff, kUtf8, kNamed };

// The process-wide text state. The mode is read on every string without the lock; the name is
// only needed when a character set other than UTF-8 is in force.
struct TextState {
    std::mutex mutex;
    std::string name;
    std::atomic<int> mode{kOff};
};

bool isUtf8Name(std::string_view name) noexcept {
    auto equalsIgnoreCase = [&](std::string_view other) {
        if (name.size() != other.size()) return false;
        for (std::size_t i = 0; i < name.size(); ++i) {
            char c = name[i];
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
            if (c != other[i]) return false;
        }
        return true;
    };
    return equalsIgnoreCase("UTF-8") || equalsIgnoreCase("UTF8");
}

void applyCharset(TextState& state, std::string_view name) {
    try {
        platform::encodeCharset("123456890", name);
    } catch (const platform::UnsupportedEncodingException&) {
        std::lock_guard lock(state.mutex);
        state.name.clear();
        state.mode.store(kOff);
        return;
    }
    std::lock_guard lock(state.mutex);
    state.name = std::string(name);
    state.mode.store(isUtf8Name(name) ? kUtf8 : kNamed);
}

TextState& textState() {
    // Made once on first use and never destroyed, so readers running during exit still work.
    static TextState* const state = [] {
        auto s = std::make_unique<TextState>();
        s->name = "UTF8";
        applyCharset(*s, "UTF8");
        return s.release();
    }();
    return *state;
}

std::string decodeText(std::span<const std::uint8_t> bytes, std::optional<std::string_view> requested) {
    std::optional<std::string> charset = detail::textCharset(requested);
    if (!charset) {
        std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        return detail::isWellFormedUtf8(bytes) ? std::string(text) : platform::sanitizeUtf8(text);
    }
    return platform::decodeCharset(bytes, *charset);
}

}  // namespace

namespace detail {

std::optional<std::string> textCharset(std::optional<std::string_view> requested) {
    TextState& state = textState();
    int mode = state.mode.load();
    if (mode == kOff) return std::nullopt;
    if (requested) {
        if (isUtf8Name(*requested)) return std::nullopt;
        return std::string(*requested);
    }
    if (mode == kUtf8) return std::nullopt;
    std::lock_guard lock(state.mutex);
    return state.name;
}

bool isWellFormedUtf8(std::span<const std::uint8_t> bytes) noexcept {
    std::size_t i = 0;
    const std::size_t n = bytes.size();
    while (i < n) {
        std::uint8_t b = bytes[i];
        if (b < 0x80) {
            ++i;
            continue;
        }
        std::size_t extra;
        std::uint8_t low = 0x80, high = 0xbf;  // allowed range of the second byte
        if (b >= 0xc2 && b <= 0xdf) {
            extra = 1;
        } else if (b >= 0xe0 && b <= 0xef) {
            extra = 2;
            if (b == 0xe0) low = 0xa0;   // overlong
            if (b == 0xed) high = 0x9f;  // surrogates
        } else if (b >= 0xf0 && b <= 0xf4) {
            extra = 3;
            if (b == 0xf0) low = 0x90;   // overlong
            if (b == 0xf4) high = 0x8f;  // above U+10FFFF
        } else {
            return false;
        }
        if (n - i <= extra) return false;
        if (bytes[i + 1] < low || bytes[i + 1] > high) return false;
        for (std::size_t k = 2; k <= extra; ++k)
            if ((bytes[i + k] & 0xc0) != 0x80) return false;
        i += extra + 1;
    }
    return true;
}

}  // namespace detail

ByteArrayReader::ByteArrayReader(std::span<const std::uint8_t> data) noexcept : data_(data), end_(data.size()) {}

ByteArrayReader::ByteArrayReader(std::vector<std::uint8_t>&& data) noexcept
    : owned_(std::move(data)), data_(owned_), end_(owned_.size()) {}

ByteArrayReader::ByteArrayReader(ByteArrayReader&& other) noexcept
    : owned_(std::move(other.owned_)),
      data_(other.data_),
      position_(other.position_),
      mark_(other.mark_),
      end_(other.end_) {
    if (!owned_.empty()) data_ = owned_;
    other.owned_.clear();
    other.data_ = {};
    other.position_ = other.mark_ = other.end_ = 0;
}

int ByteArrayReader::read() noexcept {
    return position_ < end_ ? data_[position_++] : -1;
}

std::ptrdiff_t ByteArrayReader::read(std::span<std::uint8_t> dest) noexcept {
    if (dest.empty()) return 0;
    if (position_ >= end_) return -1;
    std::size_t n = std::min(dest.size(), available());
    std::memcpy(dest.data(), data_.data() + position_, n);
    position_ += n;
    return static_cast<std::ptrdiff_t>(n);
}

std::size_t ByteArrayReader::skip(std::size_t n) noexcept {
    std::size_t k = std::min(n, available());
    position_ += k;
    return k;
}

std::span<const std::uint8_t> ByteArrayReader::take(std::size_t length) {
    auto bytes = data_.subspan(position_, length);
    position_ += length;
    return bytes;
}

void ByteArrayReader::checkLength(std::uint64_t length) const {
    if (length > available())
        throw platform::IOException("Unexpected length of " + std::to_string(length) +
                                    " bytes exceeds available data of " + std::to_string(available()) + " bytes");
}

std::uint32_t ByteArrayReader::readInt() {
    if (available() < 4) {
        position_ = end_;
        throw platform::EOFException();
    }
    std::size_t start = position_;
    position_ += 4;
    return readInt(data_, start);
}

std::uint32_t ByteArrayReader::readInt(std::span<const std::uint8_t> data, std::size_t start) {
    if (start > data.size() || data.size() - start < 4)
        throw platform::IndexOutOfBoundsException("Index " + std::to_string(start) + " out of bounds for length " +
                                                  std::to_string(data.size()));
    return (std::uint32_t{data[start]} << 24) | (std::uint32_t{data[start + 1]} << 16) |
           (std::uint32_t{data[start + 2]} << 8) | std::uint32_t{data[start + 3]};
}

UnsignedInteger32 ByteArrayReader::readUINT32() {
    return UnsignedInteger32(readInt());
}

UnsignedInteger64 ByteArrayReader::readUINT64() {
    std::uint8_t bytes[8];
    readFully(bytes);
    std::uint64_t value = 0;
    for (std::uint8_t b : bytes)
        value = (value << 8) | b;
    return UnsignedInteger64::fromUint64(value);
}

std::int16_t ByteArrayReader::readShort() {
    if (available() < 2) {
        position_ = end_;
        throw platform::EOFException();
    }
    auto bytes = take(2);
    return static_cast<std::int16_t>((bytes[0] << 8) | bytes[1]);
}

bool ByteArrayReader::readBoolean() noexcept {
    return read() == 1;
}

std::string ByteArrayReader::readString() {
    std::uint32_t length = readInt();
    checkLength(length);
    return decodeText(take(length), std::nullopt);
}

std::string ByteArrayReader::readString(std::string_view charsetName) {
    std::uint32_t length = readInt();
    checkLength(length);
    return decodeText(take(length), charsetName);
}

std::vector<std::uint8_t> ByteArrayReader::readBinaryString() {
    auto bytes = readBinaryStringView();
    return {bytes.begin(), bytes.end()};
}

std::span<const std::uint8_t> ByteArrayReader::readBinaryStringView() {
    std::uint32_t length = readInt();
    checkLength(length);
    return take(length);
}

BigInteger ByteArrayReader::readBigInteger() {
    std::uint32_t length = readInt();
    checkLength(length);
    return BigInteger::fromTwosComplement(take(length));
}

BigInteger ByteArrayReader::readMPINT32() {
    std::uint64_t bits = readInt();
    std::uint64_t length = (bits + 7) / 8;
    checkLength(length);
    return BigInteger::fromMagnitude(take(static_cast<std::size_t>(length)));
}

void ByteArrayReader::readFully(std::span<std::uint8_t> dest, std::size_t offset, std::int64_t length) {
    if (length < 0) throw platform::IndexOutOfBoundsException();
    checkLength(static_cast<std::uint64_t>(length));
    auto wanted = static_cast<std::size_t>(length);
    if (offset > dest.size() || wanted > dest.size() - offset)
        throw platform::IndexOutOfBoundsException("Range [" + std::to_string(offset) + ", " + std::to_string(offset) +
                                                  " + " + std::to_string(wanted) + ") out of bounds for length " +
                                                  std::to_string(dest.size()));
    std::size_t copied = 0;
    while (copied < wanted) {
        std::ptrdiff_t n = read(dest.subspan(offset + copied, wanted - copied));
        if (n < 0)
            throw platform::EOFException("Could not read number of bytes requested: " + std::to_string(length) +
                                         ", got " + std::to_string(copied) + " into buffer size " +
                                         std::to_string(dest.size()) + " at offset " + std::to_string(offset));
        copied += static_cast<std::size_t>(n);
    }
}

void ByteArrayReader::setCharsetEncoding(std::string_view charsetName) {
    applyCharset(textState(), charsetName);
}

std::string ByteArrayReader::getCharsetEncoding() {
    TextState& state = textState();
    std::lock_guard lock(state.mutex);
    return state.name;
}

bool ByteArrayReader::isCharsetEncodingEnabled() noexcept {
    return textState().mode.load() != kOff;
}

}  // namespace common::util
