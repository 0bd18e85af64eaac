#include "brenlow/ssh/PacketDecoder.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>

#include "common/ssh/components/jce/ChaCha20Poly1305.h"
#include "common/util/UnsignedInteger64.h"
#include "platform/Errors.h"

namespace brenlow::ssh {

namespace {

constexpr std::size_t LENGTH_FIELD = 4;
// Offset of the payload: the length field and the padding length byte come first.
constexpr std::size_t HEADER = LENGTH_FIELD + 1;
constexpr std::size_t MINIMUM_BLOCK = 8;

std::int32_t readLength(std::span<const std::uint8_t> at) noexcept {
    const std::uint32_t value = (std::uint32_t{at[0]} << 24) | (std::uint32_t{at[1]} << 16) |
                                (std::uint32_t{at[2]} << 8) | std::uint32_t{at[3]};
    return static_cast<std::int32_t>(value);
}

[[noreturn]] void invalidLength(std::int32_t packetLength) {
    throw InvalidPacketLengthException("Client sent invalid message length of " + std::to_string(packetLength) + "!",
                                       static_cast<std::uint32_t>(packetLength));
}

}  // namespace

PacketDecoder::PacketDecoder(std::uint32_t maximumPacketLength)
    : maximumPacketLength_(maximumPacketLength),
      buffer_(static_cast<std::size_t>(maximumPacketLength) + MAXIMUM_MAC_LENGTH) {}

PacketDecoder::~PacketDecoder() = default;

void PacketDecoder::checkLengths(const common::ssh::components::SshCipher* cipher,
                                 const common::ssh::components::SshHmac* mac) {
    const bool integrated = cipher && cipher->isMAC();
    const std::size_t macLength = integrated ? cipher->getMacLength() : (mac ? mac->getMacLength() : 0);
    if (macLength > MAXIMUM_MAC_LENGTH)
        throw platform::IllegalArgumentException("A MAC of " + std::to_string(macLength) +
                                                 " bytes is longer than the decoder supports");
    if (cipher && cipher->getBlockSize() > MAXIMUM_BLOCK_SIZE)
        throw platform::IllegalArgumentException("A cipher block of " + std::to_string(cipher->getBlockSize()) +
                                                 " bytes is longer than the decoder supports");
}

void PacketDecoder::setCipher(std::unique_ptr<common::ssh::components::SshCipher> cipher) {
    checkLengths(cipher.get(), mac_.get());
    cipher_ = std::move(cipher);
    selectFormat();
}

void PacketDecoder::setMac(std::unique_ptr<common::ssh::components::SshHmac> mac) {
    checkLengths(cipher_.get(), mac.get());
    mac_ = std::move(mac);
    selectFormat();
}

void PacketDecoder::setCompression(std::unique_ptr<common::ssh::compression::SshCompression> compression) {
    // The payload may view the old compression's buffer.
    payload_ = {};
    compression_ = std::move(compression);
    if (compression_) compression_->setMaximumUncompressedLength(maximumPacketLength_);
}

void PacketDecoder::selectFormat() noexcept {
    chacha_ = asChaCha20Poly1305(cipher_.get());
    integratedMac_ = cipher_ && cipher_->isMAC();
    cipherLength_ = cipher_ ? std::max(MINIMUM_BLOCK, cipher_->getBlockSize()) : INITIAL_CIPHER_LENGTH;
    macLength_ = integratedMac_ ? cipher_->getMacLength() : (mac_ ? mac_->getMacLength() : 0);
    format_ = packetFormatFor(cipher_.get(), mac_.get());
}

std::size_t PacketDecoder::firstReadLength() const noexcept {
    // The original format needs a whole block to decrypt the length; the others send it apart.
    return format_ == Format::ORIGINAL ? cipherLength_ : LENGTH_FIELD;
}

bool PacketDecoder::canProgress(std::size_t available) const noexcept {
    if (expectingNewPacket_) return available > cipherLength_;
    return bytesNeeded_ >= 1 && available >= 1;
}

bool PacketDecoder::decodeStep(common::util::ByteBuffer& input, std::uint32_t sequenceNo,
                               std::uint32_t maximumPacketLength) {
    payload_ = {};
    if (expectingNewPacket_) {
        if (input.remaining() < firstReadLength()) return false;
        if (decodeWhole(input, sequenceNo, maximumPacketLength)) return true;
        startPacket(input, sequenceNo, maximumPacketLength);
    }
    const std::size_t count = std::min(bytesNeeded_, input.remaining());
    if (count > 0) {
        input.get(std::span(buffer_).subspan(offset_, count));
        offset_ += count;
        bytesNeeded_ -= count;
    }
    if (bytesNeeded_ > 0) return false;
    finishPacket(sequenceNo);
    return true;
}

bool PacketDecoder::decodeWhole(common::util::ByteBuffer& input, std::uint32_t sequenceNo,
                                std::uint32_t maximumPacketLength) {
    // The ciphers that carry their own tag only (the AES-GCM ones, chacha20-poly1305): their
    // length travels apart from the first block, and they decrypt from one buffer into another.
    // A separate MAC's original format must decrypt the first block to learn the length.
    if (!integratedMac_) return false;
    const std::span<const std::uint8_t> in = input.array().subspan(input.position(), input.remaining());
    const std::int32_t packetLength =
        format_ == Format::CHACHA20_POLY1305
            ? chacha_->readPacketLength(in, common::util::UnsignedInteger64::fromUint64(sequenceNo))
            : readLength(in);
    const std::size_t total = checkedTotal(packetLength, maximumPacketLength);
    if (in.size() < total + macLength_) return false;

    // The packet is here whole: decrypted straight out of the input, which saves copying the
    // ciphertext into the decoder first.
    const std::span<std::uint8_t> buffer(buffer_);
    packetLength_ = static_cast<std::size_t>(packetLength);
    if (chacha_)
        chacha_->transform(in, LENGTH_FIELD, buffer, LENGTH_FIELD, packetLength_ + macLength_);
    else
        cipher_->transform(in, 0, buffer, 0, total + macLength_);
    input.position(input.position() + total + macLength_);
    completePacket();
    return true;
}

std::size_t PacketDecoder::checkedTotal(std::int32_t packetLength, std::uint32_t maximumPacketLength) const {
    if (packetLength < 1) invalidLength(packetLength);
    // A raised setting never reaches past the buffer made for the decoder's own limit.
    const std::uint32_t limit = std::min(maximumPacketLength, maximumPacketLength_);
    if (packetLength > std::numeric_limits<std::int32_t>::max() - static_cast<std::int32_t>(LENGTH_FIELD))
        throw PacketLengthExceededException("Incoming packet length " + std::to_string(packetLength) + " is too small");
    const std::size_t total = static_cast<std::size_t>(packetLength) + LENGTH_FIELD;
    if (total > limit)
        throw PacketLengthExceededException("Incoming packet length " + std::to_string(packetLength) +
                                            " exceeds maximum supported length of " + std::to_string(limit));
    // The original format has already read a whole block; a packet shorter than that has no
    // sensible remainder to wait for.
    if (total < firstReadLength()) invalidLength(packetLength);
    // RFC 4253 section 6: what the cipher covers is whole blocks (without the length field where
    // that travels apart), so a length that breaks the rule is refused before waiting for its bytes.
    const std::size_t blocked = format_ == Format::ETM || integratedMac_ ? total - LENGTH_FIELD : total;
    if (blocked % cipherLength_ != 0)
        throw PacketLengthExceededException("Incoming packet length " + std::to_string(packetLength) +
                                            " is not a multiple of the cipher block size " +
                                            std::to_string(cipherLength_));
    return total;
}

void PacketDecoder::startPacket(common::util::ByteBuffer& input, std::uint32_t sequenceNo,
                                std::uint32_t maximumPacketLength) {
    const std::size_t first = firstReadLength();
    const std::span<std::uint8_t> head = std::span(buffer_).first(first);
    input.get(head);

    std::int32_t packetLength = 0;
    if (format_ == Format::CHACHA20_POLY1305) {
        packetLength = chacha_->readPacketLength(head, common::util::UnsignedInteger64::fromUint64(sequenceNo));
    } else {
        if (format_ == Format::ORIGINAL && cipher_ && !integratedMac_) cipher_->transform(head, 0, head, 0, first);
        packetLength = readLength(head);
    }

    const std::size_t total = checkedTotal(packetLength, maximumPacketLength);
    packetLength_ = static_cast<std::size_t>(packetLength);
    decryptLength_ = format_ == Format::ORIGINAL ? total - first : packetLength_;
    bytesNeeded_ = decryptLength_ + macLength_;
    offset_ = first;
    expectingNewPacket_ = false;
}

void PacketDecoder::finishPacket(std::uint32_t sequenceNo) {
    const std::span<std::uint8_t> buffer(buffer_);
    const std::size_t covered = LENGTH_FIELD + packetLength_;
    switch (format_) {
        case Format::ORIGINAL:
            if (integratedMac_) {
                // Checks the tag over the clear length and the ciphertext, then decrypts in place.
                cipher_->transform(buffer, 0, buffer, 0, covered + macLength_);
            } else {
                if (cipher_ && decryptLength_ > 0)
                    cipher_->transform(buffer, cipherLength_, buffer, cipherLength_, decryptLength_);
                // This MAC covers the plaintext.
                if (mac_ && !mac_->verify(sequenceNo, buffer.first(covered), buffer.subspan(covered, macLength_)))
                    throw platform::IOException("Corrupt Mac on input");
            }
            break;
        case Format::ETM:
            // Nothing is decrypted before the MAC over the packet as sent has been checked.
            if (!mac_->verify(sequenceNo, buffer.first(covered), buffer.subspan(covered, macLength_)))
                throw platform::IOException("Corrupt Mac on input");
            if (cipher_) cipher_->transform(buffer, LENGTH_FIELD, buffer, LENGTH_FIELD, packetLength_);
            break;
        case Format::CHACHA20_POLY1305:
            chacha_->transform(buffer, LENGTH_FIELD, buffer, LENGTH_FIELD, packetLength_ + macLength_);
            break;
    }
    completePacket();
}

void PacketDecoder::completePacket() {
    const std::span<const std::uint8_t> buffer(buffer_);
    const std::size_t padding = buffer[LENGTH_FIELD];
    if (padding >= packetLength_)
        throw platform::IOException("Incoming packet padding length " + std::to_string(padding) +
                                    " leaves no room for a payload in packet length " + std::to_string(packetLength_));
    const std::span<const std::uint8_t> raw = buffer.subspan(HEADER, packetLength_ - padding - 1);

    expectingNewPacket_ = true;
    offset_ = 0;
    bytesNeeded_ = 0;
    payload_ = compression_ ? compression_->uncompress(raw) : raw;
}

}  // namespace brenlow::ssh
