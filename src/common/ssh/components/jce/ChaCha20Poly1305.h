#pragma once
// The packet cipher "chacha20-poly1305@openssh.com": the packet length is encrypted on its own
// under the second key half, the packet under the first, and a Poly1305 tag over both follows
// the packet. It authenticates the packet itself (isMAC), so the transport runs no MAC with it.
//
// The transport drives it differently from the other ciphers. Sending: writePacketLength gives
// the 4 bytes that start the buffer, then one in-place transform at offset 4 over packet length
// + 16 bytes fills in the encrypted packet and the tag. Receiving: readPacketLength on the first
// 4 bytes, then one in-place transform at offset 4 over packet length + 16 checks the tag and
// decrypts. The length call must come before each transform: it supplies the sequence number
// that is the nonce, and a transform consumes it.
//
// One instance serves one direction of one connection, one packet at a time; no locking. Keys
// are wiped on re-key and destruction. Nothing is allocated per packet.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "common/ssh/components/AbstractSshCipher.h"
#include "common/util/OpenSslPtr.h"
#include "common/util/UnsignedInteger64.h"

namespace common::ssh::components::jce {

class ChaCha20Poly1305 : public AbstractSshCipher {
public:
    static constexpr std::string_view NAME = "chacha20-poly1305@openssh.com";
    static constexpr std::size_t KEY_LENGTH = 64;
    static constexpr std::size_t TAG_LENGTH = 16;
    static constexpr std::size_t LENGTH_FIELD = 4;

    ChaCha20Poly1305();
    ~ChaCha20Poly1305() override;
    ChaCha20Poly1305(const ChaCha20Poly1305&) = delete;
    ChaCha20Poly1305& operator=(const ChaCha20Poly1305&) = delete;

    using AbstractSshCipher::transform;

    std::size_t getBlockSize() const override { return 8; }
    std::size_t getKeyLength() const override { return KEY_LENGTH; }
    std::size_t getMacLength() const override { return TAG_LENGTH; }
    bool isMAC() const override { return true; }

    // The first 32 bytes of keydata are the packet key, the next 32 the length key; the IV is not
    // used. Fewer than 64 bytes throws platform::IndexOutOfBoundsException.
    void init(int mode, std::span<const std::uint8_t> iv, std::span<const std::uint8_t> keydata) override;

    // The 4 bytes that start the packet on the wire: `length` (the bytes after the length field,
    // without the tag) big-endian, encrypted under the length key. Remembers the sequence number
    // for the next transform.
    std::array<std::uint8_t, LENGTH_FIELD> writePacketLength(std::int32_t length,
                                                             const common::util::UnsignedInteger64& sequenceNumber);
    // Decrypts the first 4 bytes of `encryptedLength` (left unchanged) into the packet length; a
    // value of 2^31 or more comes back negative. Remembers the sequence number for the next
    // transform. Fewer than 4 bytes throws platform::IndexOutOfBoundsException.
    std::int32_t readPacketLength(std::span<const std::uint8_t> encryptedLength,
                                  const common::util::UnsignedInteger64& sequenceNumber);

    // `length` is the packet length + 16. The 4 encrypted length bytes sit just before the offset
    // (in both buffers when they differ; encryption copies them across), the tag right after the
    // packet. Encrypting writes the encrypted packet and the tag. Decrypting first checks the tag
    // and throws platform::IOException "Corrupt authentication tag" without writing anything,
    // then decrypts the packet. Ranges that do not fit throw platform::IllegalStateException
    // before anything is touched, as does a transform with no length call before it or before init.
    void transform(std::span<const std::uint8_t> src, std::size_t srcOffset, std::span<std::uint8_t> dest,
                   std::size_t destOffset, std::size_t length) override;

private:
    // Using the cipher before init throws platform::IllegalStateException.
    void requireKey() const;
    // Points `context` at block `counter` of the keystream under its key for this packet's nonce
    // (the sequence number, big-endian).
    static void startKeystream(EVP_CIPHER_CTX* context, std::uint64_t sequenceNumber, std::uint32_t counter);
    // XORs `length` bytes of the keystream `context` stands at onto `in` into `out` (may be equal).
    static void applyKeystream(EVP_CIPHER_CTX* context, const std::uint8_t* in, std::uint8_t* out, std::size_t length);
    std::array<std::uint8_t, LENGTH_FIELD> cryptLength(std::span<const std::uint8_t> in, std::uint64_t sequenceNumber);
    // Starts the packet keystream for the sequence number and keys the authenticator with its
    // first 32 bytes; the keystream is left at block 1, where the packet starts.
    void startPacket(std::uint64_t sequenceNumber);
    void macUpdate(const std::uint8_t* data, std::size_t length);
    void macFinal(std::uint8_t* tag);

    int mode_ = ENCRYPT_MODE;
    bool keyed_ = false;
    // OpenSSL's contexts hold the keys (K_1 for the length, K_2 for the packet) from init on and
    // wipe them when freed; Poly1305 is rekeyed per packet from the packet keystream.
    common::util::EvpCipherCtxPtr lengthCipher_;
    common::util::EvpCipherCtxPtr packetCipher_;
    common::util::EvpMacCtxPtr poly1305_;
    std::optional<common::util::UnsignedInteger64> sequenceNumber_;
};

}  // namespace common::ssh::components::jce
