#include "common/util/Packet.h"

#include <algorithm>
#include <cstring>

#include "platform/Errors.h"

namespace common::util {

Packet::Packet(std::size_t size) : ByteArrayWriter(size + 4) {
    writeInt(0);
}

void Packet::finish() {
    // Only reachable after setPosition() moved inside the placeholder.
    if (count_ < 4) throw platform::IllegalStateException("Packet is shorter than its length field");
    auto length = static_cast<std::uint32_t>(count_ - 4);
    buf_[0] = static_cast<std::uint8_t>(length >> 24);
    buf_[1] = static_cast<std::uint8_t>(length >> 16);
    buf_[2] = static_cast<std::uint8_t>(length >> 8);
    buf_[3] = static_cast<std::uint8_t>(length);
}

void Packet::reset() {
    ensureCapacity(4);  // only a moved-from packet has less
    std::memset(buf_.data(), 0, 4);
    count_ = 4;
}

std::size_t Packet::setPosition(std::size_t position) {
    std::size_t previous = count_;
    // Writes only ever extend what is defined, so its end is the furthest point reached; a
    // moved-from packet has no buffer left to count.
    defined_ = std::min(std::max(defined_, count_), buf_.size());
    ensureCapacity(position);
    if (position > defined_) {
        std::memset(buf_.data() + defined_, 0, position - defined_);
        defined_ = position;
    }
    count_ = position;
    return previous;
}

std::span<std::uint8_t> Packet::spaceAfterEnd(std::size_t length) {
    ensureCapacity(count_ + length);
    return {buf_.data() + count_, length};
}

void Packet::advance(std::size_t count) {
    if (count > buf_.size() - count_) throw platform::IndexOutOfBoundsException("Packet advanced past its space");
    count_ += count;
}

}  // namespace common::util
