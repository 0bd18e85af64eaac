#pragma once
// Reads the SSH-2 wire types (uint32, uint64, boolean, string, mpint) from a byte array.
// One thread at a time: a message is parsed entirely by the thread that handles it.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/util/BigInteger.h"
#include "common/util/UnsignedInteger32.h"
#include "common/util/UnsignedInteger64.h"

namespace common::util {

class ByteArrayReader {
public:
    // Reads the caller's bytes in place: they are not copied, and the caller keeps them alive
    // (and unchanged) for as long as the reader is used.
    explicit ByteArrayReader(std::span<const std::uint8_t> data) noexcept;
    // Keeps its own bytes; for callers that have no buffer that outlives the reader.
    explicit ByteArrayReader(std::vector<std::uint8_t>&& data) noexcept;
    ByteArrayReader(const ByteArrayReader&) = delete;
    ByteArrayReader& operator=(const ByteArrayReader&) = delete;
    ByteArrayReader(ByteArrayReader&& other) noexcept;
    ByteArrayReader& operator=(ByteArrayReader&&) = delete;
    virtual ~ByteArrayReader() = default;

    // One byte, 0 to 255, or -1 at the end of the data.
    int read() noexcept;
    // Copies up to dest.size() bytes; the count copied, or -1 at the end when dest is not empty.
    std::ptrdiff_t read(std::span<std::uint8_t> dest) noexcept;
    std::size_t available() const noexcept { return end_ - position_; }
    // Moves forward by at most what remains; returns how far it moved.
    std::size_t skip(std::size_t n) noexcept;
    void mark() noexcept { mark_ = position_; }
    // Back to the last mark (the start when none was set).
    void reset() noexcept { position_ = mark_; }
    std::size_t getPosition() const noexcept { return position_; }
    // Does nothing: the data stay readable.
    virtual void close() {}

    // Throws platform::EOFException (no message) at the end; consumes the bytes that were there.
    std::uint32_t readInt();
    // The 4 bytes from the start index; platform::IndexOutOfBoundsException when fewer remain.
    static std::uint32_t readInt(std::span<const std::uint8_t> data, std::size_t start);
    UnsignedInteger32 readUINT32();
    UnsignedInteger64 readUINT64();
    // FF FF reads as -1.
    std::int16_t readShort();
    // True only for the byte 01; false at the end of the data, without a failure.
    bool readBoolean() noexcept;

    // Length-prefixed reads. A length above the bytes remaining throws platform::IOException
    // before anything is allocated, leaving the reader just after the length.
    std::string readString();
    // platform::UnsupportedEncodingException for an unknown character-set name.
    std::string readString(std::string_view charsetName);
    std::vector<std::uint8_t> readBinaryString();
    // The same without a copy: a view of the reader's data, valid for as long as that data is.
    std::span<const std::uint8_t> readBinaryStringView();
    // SSH mpint: two's complement, so the result may be negative.
    BigInteger readBigInteger();
    // A uint32 bit count, then that many bits of unsigned magnitude.
    BigInteger readMPINT32();
    // Fills dest[offset, offset + length). A negative length or a range outside dest throws
    // platform::IndexOutOfBoundsException; then the length guard applies.
    void readFully(std::span<std::uint8_t> dest, std::size_t offset, std::int64_t length);
    void readFully(std::span<std::uint8_t> dest) { readFully(dest, 0, static_cast<std::int64_t>(dest.size())); }

    // Process-wide text state, shared with ByteArrayWriter. An unsupported name turns the
    // named character set off (strings then use UTF-8) and sets the name to "".
    static void setCharsetEncoding(std::string_view charsetName);
    static std::string getCharsetEncoding();
    static bool isCharsetEncodingEnabled() noexcept;

private:
    std::span<const std::uint8_t> take(std::size_t length);
    void checkLength(std::uint64_t length) const;

    std::vector<std::uint8_t> owned_;  // empty unless the reader keeps its own copy
    std::span<const std::uint8_t> data_;
    std::size_t position_ = 0;
    std::size_t mark_ = 0;
    std::size_t end_ = 0;
};

namespace detail {

// The character set to convert strings with: std::nullopt when UTF-8 applies (the fast path,
// bytes taken as they are), otherwise the name to hand to the platform's converter.
// A requested name of std::nullopt means the process-wide character set.
std::optional<std::string> textCharset(std::optional<std::string_view> requested);
bool isWellFormedUtf8(std::span<const std::uint8_t> bytes) noexcept;

}  // namespace detail

}  // namespace common::util
