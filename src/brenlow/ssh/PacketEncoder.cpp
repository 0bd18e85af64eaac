#include "brenlow/ssh/PacketEncoder.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <utility>

#include "common/ssh/components/jce/ChaCha20Poly1305.h"
#include "common/util/UnsignedInteger64.h"
#include "platform/Errors.h"

namespace brenlow::ssh {

namespace {

constexpr std::size_t LENGTH_FIELD = 4;
// Packet length field plus padding length byte.
constexpr std::size_t HEADER = LENGTH_FIELD + 1;
constexpr std::size_t MINIMUM_PADDING = 4;
// Packets are aligned to the cipher's block or to 8, whichever is larger.
constexpr std::size_t MINIMUM_BLOCK = 8;

void putLength(std::uint8_t* at, std::uint32_t value) noexcept {
    at[0] = static_cast<std::uint8_t>(value >> 24);
    at[1] = static_cast<std::uint8_t>(value >> 16);
    at[2] = static_cast<std::uint8_t>(value >> 8);
    at[3] = static_cast<std::uint8_t>(value);
}

}  // namespace

PacketEncoder::PacketEncoder(std::unique_ptr<common::ssh::components::SecureRandom> random)
    : random_(std::move(random)) {
    if (!random_) throw platform::NullPointerException("PacketEncoder needs a random source for the padding");
}

PacketEncoder::~PacketEncoder() = default;

void PacketEncoder::setCipher(std::unique_ptr<common::ssh::components::SshCipher> cipher) {
    cipher_ = std::move(cipher);
    selectFormat();
}

void PacketEncoder::setMac(std::unique_ptr<common::ssh::components::SshHmac> mac) {
    mac_ = std::move(mac);
    selectFormat();
}

void PacketEncoder::setCompression(std::unique_ptr<common::ssh::compression::SshCompression> compression) {
    compression_ = std::move(compression);
}

void PacketEncoder::selectFormat() noexcept {
    chacha_ = asChaCha20Poly1305(cipher_.get());
    integratedMac_ = cipher_ && cipher_->isMAC();
    blockSize_ = chacha_ ? MINIMUM_BLOCK : std::max(MINIMUM_BLOCK, cipher_ ? cipher_->getBlockSize() : 0);
    format_ = packetFormatFor(cipher_.get(), mac_.get());
}

void PacketEncoder::fillPadding(std::span<std::uint8_t> out) {
    while (!out.empty()) {
        if (paddingUsed_ == padding_.size()) {
            random_->nextBytes(padding_);
            paddingUsed_ = 0;
        }
        const std::size_t n = std::min(out.size(), padding_.size() - paddingUsed_);
        std::copy_n(padding_.begin() + static_cast<std::ptrdiff_t>(paddingUsed_), n, out.begin());
        paddingUsed_ += n;
        out = out.subspan(n);
    }
}

PacketEncoder::Framing PacketEncoder::frame(std::size_t n) const {
    // Only the original format with a separate (or no) MAC encrypts the length field, so only
    // there the length field counts towards the block alignment.
    const bool alignWithLength = format_ == Format::ORIGINAL && !integratedMac_;
    const std::size_t aligned = alignWithLength ? HEADER + MINIMUM_PADDING : 1 + MINIMUM_PADDING;
    // The length field is signed on many peers; keep the packet below 2^31.
    constexpr std::size_t largestPacketLength = static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max());
    if (n > largestPacketLength - 1 - (blockSize_ + MINIMUM_PADDING))
        throw platform::IllegalArgumentException("Payload of " + std::to_string(n) +
                                                 " bytes is too large for a packet");
    Framing f;
    f.dataLength = n;
    f.padding = ((blockSize_ - ((n + aligned) % blockSize_)) % blockSize_) + MINIMUM_PADDING;
    f.packetLength = 1 + n + f.padding;
    f.tagLength = integratedMac_ ? cipher_->getMacLength() : 0;
    f.macLength = !integratedMac_ && mac_ ? mac_->getMacLength() : 0;
    f.total = LENGTH_FIELD + f.packetLength + f.tagLength + f.macLength;
    return f;
}

void PacketEncoder::writeHeader(std::uint8_t* at, const Framing& f, std::uint32_t sequenceNo) {
    if (format_ == Format::CHACHA20_POLY1305) {
        const auto encrypted = chacha_->writePacketLength(static_cast<std::int32_t>(f.packetLength),
                                                          common::util::UnsignedInteger64::fromUint64(sequenceNo));
        std::copy(encrypted.begin(), encrypted.end(), at);
    } else {
        putLength(at, static_cast<std::uint32_t>(f.packetLength));
    }
    at[LENGTH_FIELD] = static_cast<std::uint8_t>(f.padding);
}

void PacketEncoder::seal(std::span<std::uint8_t> packet, const Framing& f, std::uint32_t sequenceNo) {
    const std::size_t covered = LENGTH_FIELD + f.packetLength;
    fillPadding(packet.subspan(HEADER + f.dataLength, f.padding));
    switch (format_) {
        case Format::ORIGINAL:
            // The MAC covers the plaintext, so it is made before the packet is encrypted.
            if (f.macLength > 0)
                mac_->generate(sequenceNo, packet.first(covered), packet.subspan(covered, f.macLength));
            // An integrated-MAC cipher writes its tag into the room after the packet.
            if (cipher_) cipher_->transform(packet, 0, packet, 0, covered);
            break;
        case Format::ETM:
            if (cipher_) cipher_->transform(packet, LENGTH_FIELD, packet, LENGTH_FIELD, f.packetLength);
            mac_->generate(sequenceNo, packet.first(covered), packet.subspan(covered, f.macLength));
            break;
        case Format::CHACHA20_POLY1305:
            chacha_->transform(packet, LENGTH_FIELD, packet, LENGTH_FIELD, f.packetLength + f.tagLength);
            break;
    }
}

std::size_t PacketEncoder::encode(std::span<const std::uint8_t> payload, std::uint32_t sequenceNo,
                                  std::vector<std::uint8_t>& out) {
    return encode(payload, {}, sequenceNo, out);
}

std::span<const std::uint8_t> PacketEncoder::compressed(std::span<const std::uint8_t> head,
                                                        std::span<const std::uint8_t> body) {
    if (body.empty()) return compression_->compress(head);
    // The stream takes one payload at a time.
    joined_.assign(head.begin(), head.end());
    joined_.insert(joined_.end(), body.begin(), body.end());
    return compression_->compress(joined_);
}

std::size_t PacketEncoder::encode(std::span<const std::uint8_t> head, std::span<const std::uint8_t> body,
                                  std::uint32_t sequenceNo, std::vector<std::uint8_t>& out) {
    std::span<const std::uint8_t> data = head;
    if (compression_) {
        data = compressed(head, body);
        body = {};
    }
    const Framing f = frame(data.size() + body.size());
    // The header and the data go in by copy, only the tail is zero-filled before it is written:
    // one pass over the payload instead of two.
    std::array<std::uint8_t, HEADER> header{};
    writeHeader(header.data(), f, sequenceNo);
    const std::size_t start = out.size();
    try {
        out.insert(out.end(), header.begin(), header.end());
        out.insert(out.end(), data.begin(), data.end());
        out.insert(out.end(), body.begin(), body.end());
        out.resize(start + f.total);
        seal(std::span(out).subspan(start, f.total), f, sequenceNo);
    } catch (...) {
        out.resize(start);
        throw;
    }
    return f.total;
}

std::size_t PacketEncoder::encode(std::span<const std::uint8_t> head, std::span<const std::uint8_t> body,
                                  std::uint32_t sequenceNo, std::span<std::uint8_t> out) {
    // Checked before the compression stream takes the payload, which cannot be undone.
    const std::size_t payloadLength = head.size() + body.size();
    if (out.size() < maximumPacketSize(payloadLength))
        throw platform::IllegalArgumentException("Room of " + std::to_string(out.size()) +
                                                 " bytes is too small for a packet of a " +
                                                 std::to_string(payloadLength) + "-byte payload");
    std::span<const std::uint8_t> data = head;
    if (compression_) {
        data = compressed(head, body);
        body = {};
    }
    const Framing f = frame(data.size() + body.size());
    writeHeader(out.data(), f, sequenceNo);
    std::copy(data.begin(), data.end(), out.begin() + HEADER);
    std::copy(body.begin(), body.end(), out.begin() + static_cast<std::ptrdiff_t>(HEADER + data.size()));
    seal(out.first(f.total), f, sequenceNo);
    return f.total;
}

std::size_t PacketEncoder::maximumPacketSize(std::size_t payloadLength) const {
    // zlib's bound for its worst case (stored blocks), with room for the stream header and the
    // sync-flush marker that ends every packet.
    const std::size_t compressed =
        payloadLength + (payloadLength >> 12) + (payloadLength >> 14) + (payloadLength >> 25) + 32;
    const std::size_t block = std::max(MAXIMUM_BLOCK_SIZE, blockSize_);
    std::size_t mac = MAXIMUM_MAC_LENGTH;
    if (cipher_) mac = std::max(mac, cipher_->getMacLength());
    if (mac_) mac = std::max(mac, mac_->getMacLength());
    return HEADER + compressed + block + MINIMUM_PADDING - 1 + mac;
}

}  // namespace brenlow::ssh
