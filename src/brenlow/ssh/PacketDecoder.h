#pragma once
// The incoming half of the binary packet protocol: reassembles packets from reads that split
// them anywhere, checks their length, decrypts and verifies them in place in one buffer sized
// once, strips the padding and decompresses the payload.
//
// Not thread-safe: the transport holds its incoming lock (incomingKeysLock) around every call,
// including the setters that install new keys, which it calls only between two packets.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "brenlow/ssh/PacketFormat.h"
#include "brenlow/ssh/PacketLengthExceededException.h"
#include "common/ssh/components/SshCipher.h"
#include "common/ssh/components/SshHmac.h"
#include "common/ssh/compression/SshCompression.h"
#include "common/util/ByteBuffer.h"

namespace common::ssh::components::jce {
class ChaCha20Poly1305;
}

namespace brenlow::ssh {

// A length field below the smallest packet (zero, or a value with the top bit set); what() is
// the decoder's fixed text, getPacketLength() the field as the peer sent it.
class InvalidPacketLengthException : public platform::IOException {
public:
    InvalidPacketLengthException(std::string message, std::uint32_t packetLength)
        : platform::IOException(std::move(message)), packetLength_(packetLength) {}
    std::uint32_t getPacketLength() const noexcept { return packetLength_; }

private:
    std::uint32_t packetLength_;
};

class PacketDecoder {
public:
    // Room kept after the largest packet for its MAC or tag: the longest any component has
    // (hmac-sha2-512, 64 bytes). A component with a longer one is refused.
    static constexpr std::size_t MAXIMUM_MAC_LENGTH = 64;
    // The largest cipher block the decoder accepts; the first read of a packet is one block.
    static constexpr std::size_t MAXIMUM_BLOCK_SIZE = 64;
    // The block length before the first keys.
    static constexpr std::size_t INITIAL_CIPHER_LENGTH = 8;

    // The buffer holds a packet of `maximumPacketLength` bytes (length field included) plus
    // MAXIMUM_MAC_LENGTH; it is the only allocation the decoder makes.
    explicit PacketDecoder(std::uint32_t maximumPacketLength);
    ~PacketDecoder();
    PacketDecoder(const PacketDecoder&) = delete;
    PacketDecoder& operator=(const PacketDecoder&) = delete;

    // Each setter takes a component already initialised for decryption / decompression; null
    // removes it. A cipher or MAC whose tag, MAC or block is longer than the buffer allows throws
    // IllegalArgumentException and changes nothing. While the cipher has an integrated MAC a
    // separate MAC is not used. Call them between packets only.
    void setCipher(std::unique_ptr<common::ssh::components::SshCipher> cipher);
    void setMac(std::unique_ptr<common::ssh::components::SshHmac> mac);
    // Also bounds what one packet may inflate to by the decoder's maximum packet length. Ends the
    // validity of payload().
    void setCompression(std::unique_ptr<common::ssh::compression::SshCompression> compression);
    common::ssh::components::SshCipher* getCipher() const noexcept { return cipher_.get(); }
    common::ssh::components::SshHmac* getMac() const noexcept { return mac_.get(); }
    common::ssh::compression::SshCompression* getCompression() const noexcept { return compression_.get(); }

    // The cipher's block size (at least 8), or 8 without a cipher.
    std::size_t getCipherLength() const noexcept { return cipherLength_; }
    // The bytes of MAC or tag after each packet; 0 without keys.
    std::size_t getMacLength() const noexcept { return macLength_; }

    // Whether one decode step can make progress with `available` unread bytes: between packets
    // only with strictly more than getCipherLength() bytes, inside a packet with at least one.
    bool canProgress(std::size_t available) const noexcept;

    // One decode step over the unread bytes of `input`, whose position moves past what it takes.
    // Between packets it takes nothing unless the first read of a packet is there in full. True
    // when a packet is complete; payload() then holds it. `sequenceNo` is the packet's sequence
    // number; `maximumPacketLength` is the limit in force now, capped at the decoder's own.
    // Failures throw: platform::IOException ("Client sent invalid message length of N!",
    // "Corrupt Mac on input", the cipher's or compression's own failure, a padding that leaves no
    // payload) or PacketLengthExceededException (a length past the limit, or one that is not a
    // whole number of cipher blocks). The connection cannot go on after one.
    bool decodeStep(common::util::ByteBuffer& input, std::uint32_t sequenceNo, std::uint32_t maximumPacketLength);

    // The (decompressed) payload of the packet just completed, valid until the next decodeStep or
    // setCompression; empty when the last step completed nothing.
    std::span<const std::uint8_t> payload() const noexcept { return payload_; }

    // Decoder state for trace lines.
    bool isExpectingNewPacket() const noexcept { return expectingNewPacket_; }
    std::size_t getBytesNeeded() const noexcept { return bytesNeeded_; }
    std::size_t getOffset() const noexcept { return offset_; }

private:
    using Format = PacketFormat;

    static void checkLengths(const common::ssh::components::SshCipher* cipher,
                             const common::ssh::components::SshHmac* mac);
    void selectFormat() noexcept;
    std::size_t firstReadLength() const noexcept;
    void startPacket(common::util::ByteBuffer& input, std::uint32_t sequenceNo, std::uint32_t maximumPacketLength);
    void finishPacket(std::uint32_t sequenceNo);
    // Decodes a packet that is in the input whole, when its format allows, in one step; false
    // (nothing taken) otherwise.
    bool decodeWhole(common::util::ByteBuffer& input, std::uint32_t sequenceNo, std::uint32_t maximumPacketLength);
    // packet length + 4 after the checks on a packet's length field; throws as decodeStep says.
    std::size_t checkedTotal(std::int32_t packetLength, std::uint32_t maximumPacketLength) const;
    // The padding check and the payload of the packet decrypted into buffer_.
    void completePacket();

    const std::uint32_t maximumPacketLength_;
    std::vector<std::uint8_t> buffer_;

    std::unique_ptr<common::ssh::components::SshCipher> cipher_;
    std::unique_ptr<common::ssh::components::SshHmac> mac_;
    std::unique_ptr<common::ssh::compression::SshCompression> compression_;
    // cipher_ itself when it is the chacha20-poly1305 cipher, whose length field has its own key.
    common::ssh::components::jce::ChaCha20Poly1305* chacha_ = nullptr;
    Format format_ = Format::ORIGINAL;
    bool integratedMac_ = false;
    std::size_t cipherLength_ = INITIAL_CIPHER_LENGTH;
    std::size_t macLength_ = 0;

    bool expectingNewPacket_ = true;
    std::size_t offset_ = 0;
    std::size_t bytesNeeded_ = 0;
    std::size_t packetLength_ = 0;
    std::size_t decryptLength_ = 0;
    // Views buffer_ or the compression's own output buffer.
    std::span<const std::uint8_t> payload_;
};

}  // namespace brenlow::ssh
