#pragma once
// An outgoing message whose 4-byte length prefix is filled in last, by finish(). Reused across
// messages through reset() rather than freed.
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

#include "common/util/ByteArrayWriter.h"

namespace common::util {

class Packet : public ByteArrayWriter {
public:
    Packet() : Packet(35000) {}
    // Room for size bytes of message after the 4 zero bytes of the length placeholder.
    explicit Packet(std::size_t size);
    Packet(const Packet&) = default;
    Packet& operator=(const Packet&) = default;
    // The moved-from packet keeps no claim on bytes it no longer has.
    Packet(Packet&& other) noexcept : ByteArrayWriter(std::move(other)), defined_(std::exchange(other.defined_, 0)) {}
    Packet& operator=(Packet&& other) noexcept {
        ByteArrayWriter::operator=(std::move(other));
        defined_ = std::exchange(other.defined_, 0);
        return *this;
    }

    // Stores the count of bytes after the placeholder in the first 4 bytes, big-endian, without
    // moving the write position. May be called again after more writes.
    void finish();
    // Empty again, with a new zero placeholder.
    void reset() override;
    // Moves the write position (the count of bytes written) and returns the previous one. Later
    // writes overwrite from there; bytes beyond it stay in place, so a caller can go back to fill
    // in a field and then return to the end. A position past the buffer grows it with zeros.
    std::size_t setPosition(std::size_t position);

    // Room for `length` bytes after the end, for the caller to fill in place (a read straight
    // into the reply). They are not part of the message until advance() counts them, and their
    // contents are undefined until then.
    std::span<std::uint8_t> spaceAfterEnd(std::size_t length);
    // Counts `count` bytes of the space after the end, filled by the caller, as written.
    void advance(std::size_t count);

private:
    // How far the buffer holds bytes that were written or zeroed: setPosition() zeroes what it
    // exposes past this, so a message never carries bytes nobody wrote.
    std::size_t defined_ = 0;
};

}  // namespace common::util
