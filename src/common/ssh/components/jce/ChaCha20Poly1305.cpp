#include "common/ssh/components/jce/ChaCha20Poly1305.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <exception>
#include <string>

#include "common/ssh/components/jce/JCEProvider.h"
#include "common/util/Arrays.h"
#include "platform/Errors.h"

namespace common::ssh::components::jce {

namespace {

// Wipes a stack secret when its scope ends, also when a failure leaves it early.
template <std::size_t N>
struct ScopedSecret {
    std::array<std::uint8_t, N> bytes{};
    ScopedSecret() = default;
    ScopedSecret(const ScopedSecret&) = delete;
    ~ScopedSecret() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

[[noreturn]] void openSslFailed(const char* what) {
    throw platform::IllegalStateException(std::string(ChaCha20Poly1305::NAME) + ": OpenSSL " + what + " failed");
}

}  // namespace

ChaCha20Poly1305::ChaCha20Poly1305() : AbstractSshCipher(std::string(NAME), SecurityLevel::PARANOID, 4000) {}

ChaCha20Poly1305::~ChaCha20Poly1305() = default;

void ChaCha20Poly1305::init(int mode, std::span<const std::uint8_t>, std::span<const std::uint8_t> keydata) {
    if (keydata.size() < KEY_LENGTH)
        throw platform::IndexOutOfBoundsException("Key data of " + std::to_string(keydata.size()) +
                                                  " bytes is shorter than the " + std::to_string(KEY_LENGTH) +
                                                  " bytes " + std::string(NAME) + " needs");
    const EVP_CIPHER* chacha = JCEProvider::fetchCipher("ChaCha20", "ChaCha20");
    const EVP_MAC* poly = JCEProvider::fetchMac("Poly1305", "POLY1305");
    if (chacha == nullptr || poly == nullptr)
        throw platform::IllegalStateException(std::string(NAME) + " needs OpenSSL's ChaCha20 and Poly1305");
    keyed_ = false;
    if (!lengthCipher_) lengthCipher_.reset(EVP_CIPHER_CTX_new());
    if (!packetCipher_) packetCipher_.reset(EVP_CIPHER_CTX_new());
    if (!poly1305_) poly1305_.reset(EVP_MAC_CTX_new(const_cast<EVP_MAC*>(poly)));
    if (!lengthCipher_ || !packetCipher_ || !poly1305_) openSslFailed("context allocation");
    // The first 32 bytes key the packet, the next 32 the length. The IV is set per packet.
    if (EVP_CipherInit_ex2(packetCipher_.get(), chacha, keydata.data(), nullptr, 1, nullptr) != 1 ||
        EVP_CipherInit_ex2(lengthCipher_.get(), chacha, keydata.data() + 32, nullptr, 1, nullptr) != 1)
        openSslFailed("cipher init");
    mode_ = mode;
    keyed_ = true;
    // A new key starts a new nonce sequence: nothing remembered from the old one may be used.
    sequenceNumber_.reset();
}

void ChaCha20Poly1305::requireKey() const {
    if (!keyed_) throw platform::IllegalStateException(std::string(NAME) + " is used before init");
}

void ChaCha20Poly1305::startKeystream(EVP_CIPHER_CTX* context, std::uint64_t sequenceNumber, std::uint32_t counter) {
    // OpenSSL's IV is the last four state words: a 64-bit little-endian block counter, then the
    // 8-byte nonce as it goes on the wire.
    std::array<std::uint8_t, 16> iv{};
    for (int i = 0; i < 4; ++i)
        iv[i] = static_cast<std::uint8_t>(counter >> (8 * i));
    for (int i = 0; i < 8; ++i)
        iv[8 + i] = static_cast<std::uint8_t>(sequenceNumber >> (56 - 8 * i));
    if (EVP_CipherInit_ex2(context, nullptr, nullptr, iv.data(), 1, nullptr) != 1) openSslFailed("IV setup");
}

void ChaCha20Poly1305::applyKeystream(EVP_CIPHER_CTX* context, const std::uint8_t* in, std::uint8_t* out,
                                      std::size_t length) {
    // Packets are far below INT_MAX (the codec caps them), but a stream is cut up all the same.
    while (length > 0) {
        const int chunk = static_cast<int>(std::min<std::size_t>(length, INT_MAX / 2));
        int written = 0;
        if (EVP_CipherUpdate(context, out, &written, in, chunk) != 1 || written != chunk) openSslFailed("ChaCha20");
        in += chunk;
        out += chunk;
        length -= static_cast<std::size_t>(chunk);
    }
}

std::array<std::uint8_t, ChaCha20Poly1305::LENGTH_FIELD> ChaCha20Poly1305::cryptLength(std::span<const std::uint8_t> in,
                                                                                       std::uint64_t sequenceNumber) {
    requireKey();
    std::array<std::uint8_t, LENGTH_FIELD> out;
    startKeystream(lengthCipher_.get(), sequenceNumber, 0);
    applyKeystream(lengthCipher_.get(), in.data(), out.data(), LENGTH_FIELD);
    return out;
}

std::array<std::uint8_t, ChaCha20Poly1305::LENGTH_FIELD> ChaCha20Poly1305::writePacketLength(
    std::int32_t length, const common::util::UnsignedInteger64& sequenceNumber) {
    sequenceNumber_ = sequenceNumber;
    const auto value = static_cast<std::uint32_t>(length);
    const std::array<std::uint8_t, LENGTH_FIELD> plain{
        static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
        static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
    return cryptLength(plain, sequenceNumber.value());
}

std::int32_t ChaCha20Poly1305::readPacketLength(std::span<const std::uint8_t> encryptedLength,
                                                const common::util::UnsignedInteger64& sequenceNumber) {
    if (encryptedLength.size() < LENGTH_FIELD)
        throw platform::IndexOutOfBoundsException("Encrypted packet length needs " + std::to_string(LENGTH_FIELD) +
                                                  " bytes, got " + std::to_string(encryptedLength.size()));
    sequenceNumber_ = sequenceNumber;
    const auto plain = cryptLength(encryptedLength, sequenceNumber.value());
    const std::uint32_t value =
        (std::uint32_t{plain[0]} << 24) | (std::uint32_t{plain[1]} << 16) | (std::uint32_t{plain[2]} << 8) | plain[3];
    return static_cast<std::int32_t>(value);
}

void ChaCha20Poly1305::transform(std::span<const std::uint8_t> src, std::size_t srcOffset, std::span<std::uint8_t> dest,
                                 std::size_t destOffset, std::size_t length) {
    if (srcOffset > src.size() || length > src.size() - srcOffset)
        throw platform::IllegalStateException("Input buffer of " + std::to_string(src.size()) +
                                              " bytes is too small for requested transform length " +
                                              std::to_string(length));
    if (destOffset > dest.size() || length > dest.size() - destOffset)
        throw platform::IllegalStateException("Output buffer of " + std::to_string(dest.size()) +
                                              " bytes is too small for requested transform length " +
                                              std::to_string(length));
    if (length < TAG_LENGTH)
        throw platform::IllegalStateException("Transform length " + std::to_string(length) +
                                              " leaves no room for the " + std::to_string(TAG_LENGTH) + "-byte tag");
    if (srcOffset < LENGTH_FIELD || destOffset < LENGTH_FIELD)
        throw platform::IllegalStateException(
            "Transform offset " + std::to_string(srcOffset < destOffset ? srcOffset : destOffset) +
            " leaves no room for the " + std::to_string(LENGTH_FIELD) + "-byte packet length before it");
    requireKey();
    if (!sequenceNumber_)
        throw platform::IllegalStateException(
            "No sequence number for this packet: readPacketLength or "
            "writePacketLength must come before transform");
    // Each sequence number serves one packet: sealing two under one nonce would reuse keystream.
    const std::uint64_t sequenceNumber = sequenceNumber_->value();
    sequenceNumber_.reset();

    const std::size_t packetLength = length - TAG_LENGTH;
    const std::uint8_t* in = src.data() + srcOffset;
    std::uint8_t* out = dest.data() + destOffset;
    startPacket(sequenceNumber);
    if (mode_ == DECRYPT_MODE) {
        // Authenticate what arrived, as it arrived, before a single byte is decrypted.
        std::array<std::uint8_t, TAG_LENGTH> expected;
        macUpdate(in - LENGTH_FIELD, LENGTH_FIELD + packetLength);
        macFinal(expected.data());
        if (!common::util::Arrays::constantTimeEquals(expected, src.subspan(srcOffset + packetLength, TAG_LENGTH)))
            throw platform::IOException("Corrupt authentication tag");
        applyKeystream(packetCipher_.get(), in, out, packetLength);
        return;
    }
    if (in != out) std::memmove(out - LENGTH_FIELD, in - LENGTH_FIELD, LENGTH_FIELD);
    // The tag covers the packet as encrypted: encrypt first, then authenticate the result.
    applyKeystream(packetCipher_.get(), in, out, packetLength);
    macUpdate(out - LENGTH_FIELD, LENGTH_FIELD + packetLength);
    macFinal(out + packetLength);
}

void ChaCha20Poly1305::startPacket(std::uint64_t sequenceNumber) {
    // Block 0 of the packet keystream is the one-time Poly1305 key (its first half); taking the
    // whole block leaves the stream at block 1, where the packet itself is encrypted.
    ScopedSecret<64> block;
    startKeystream(packetCipher_.get(), sequenceNumber, 0);
    applyKeystream(packetCipher_.get(), block.bytes.data(), block.bytes.data(), block.bytes.size());
    if (EVP_MAC_init(poly1305_.get(), block.bytes.data(), 32, nullptr) != 1) openSslFailed("Poly1305 init");
}

void ChaCha20Poly1305::macUpdate(const std::uint8_t* data, std::size_t length) {
    if (EVP_MAC_update(poly1305_.get(), data, length) != 1) openSslFailed("Poly1305");
}

void ChaCha20Poly1305::macFinal(std::uint8_t* tag) {
    std::size_t written = 0;
    if (EVP_MAC_final(poly1305_.get(), tag, &written, TAG_LENGTH) != 1 || written != TAG_LENGTH)
        openSslFailed("Poly1305 final");
}

}  // namespace common::ssh::components::jce
