#pragma once
// Writes the SSH-2 wire types into a growable buffer. Nothing is allocated per write beyond
// the buffer's growth, so one writer can be reset and reused for every message.
// One thread at a time: a message is built entirely by the thread that handles it.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "common/util/BigInteger.h"
#include "common/util/UnsignedInteger32.h"
#include "common/util/UnsignedInteger64.h"

namespace common::util {

// Makes a vector's new elements without a value: a writer's spare capacity holds nothing anyone
// reads, and zeroing a reply buffer sized for the largest read costs more than most reads.
template <typename T>
struct UninitialisedAllocator : std::allocator<T> {
    template <typename U>
    struct rebind {
        using other = UninitialisedAllocator<U>;
    };
    UninitialisedAllocator() noexcept = default;
    template <typename U>
    UninitialisedAllocator(const UninitialisedAllocator<U>&) noexcept {}
    template <typename U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <typename U, typename... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};

class ByteArrayWriter {
public:
    ByteArrayWriter() : ByteArrayWriter(32) {}
    explicit ByteArrayWriter(std::size_t initialCapacity);
    virtual ~ByteArrayWriter() = default;
    ByteArrayWriter(const ByteArrayWriter&) = default;
    ByteArrayWriter& operator=(const ByteArrayWriter&) = default;
    ByteArrayWriter(ByteArrayWriter&&) noexcept = default;
    ByteArrayWriter& operator=(ByteArrayWriter&&) noexcept = default;

    void write(std::uint8_t b);
    void write(std::span<const std::uint8_t> bytes);

    // The low 32 bits, big-endian: -1 writes FF FF FF FF, 4294967296 writes 00 00 00 00.
    void writeInt(std::int64_t value);
    void writeUINT32(const UnsignedInteger32& value);
    // Exactly 8 bytes, big-endian.
    void writeUINT64(const UnsignedInteger64& value);
    // A negative value throws platform::NumberFormatException and writes nothing.
    void writeUINT64(std::int64_t value);
    void writeBoolean(bool value);
    // An SSH string of the text in the process-wide character set; the empty text writes
    // 00 00 00 00. Malformed UTF-8 in the text is written as U+FFFD.
    void writeString(std::string_view text);
    // In the named character set; an unknown name throws platform::UnsupportedEncodingException
    // and writes nothing. Characters the set cannot represent become "?".
    void writeString(std::string_view text, std::string_view charsetName);
    void writeBinaryString(std::span<const std::uint8_t> bytes);
    // bytes[offset, offset + length); a range outside bytes throws
    // platform::IndexOutOfBoundsException and writes nothing.
    void writeBinaryString(std::span<const std::uint8_t> bytes, std::size_t offset, std::size_t length);
    // SSH mpint: minimal two's complement, zero as an empty string.
    void writeBigInteger(const BigInteger& value);

    std::size_t size() const noexcept { return count_; }
    // The bytes written, valid until the next write or reset.
    std::span<const std::uint8_t> data() const noexcept { return {buf_.data(), count_}; }
    std::vector<std::uint8_t> toByteArray() const { return {buf_.begin(), buf_.begin() + count_}; }
    // Back to empty, keeping the buffer.
    virtual void reset() { count_ = 0; }

    // What writeString writes on an empty writer.
    static std::vector<std::uint8_t> encodeString(std::string_view text);
    static std::vector<std::uint8_t> encodeInt(std::int32_t value);
    // The bytes after any leading zeros; all zeros give an empty array.
    static std::vector<std::uint8_t> stripLeadingZeros(std::span<const std::uint8_t> bytes);

protected:
    void ensureCapacity(std::size_t needed);

    // Its size is the capacity; count_ bytes are written, and what lies beyond them is undefined.
    std::vector<std::uint8_t, UninitialisedAllocator<std::uint8_t>> buf_;
    std::size_t count_ = 0;

private:
    void writeEncoded(std::string_view text, std::optional<std::string_view> charsetName);
};

}  // namespace common::util
