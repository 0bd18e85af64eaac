#pragma once
// AES-GCM (NIST SP 800-38D) over AES-ECB and a GHASH of our own, for IVs longer than OpenSSL's
// GCM accepts (it stops at 128 bytes; envelopes may carry up to 255). Slow, and only for that.
#include <cstdint>
#include <span>
#include <vector>

#include "common/util/SecretBytes.h"

namespace hsm {

class GcmAnyIv {
public:
    GcmAnyIv() = delete;
    static constexpr std::size_t TAG_LENGTH = 16;

    // The ciphertext followed by the 16-byte tag, without associated data. `key` is 16, 24 or 32
    // bytes and `iv` at least one byte. Throws CryptoException.
    static std::vector<std::uint8_t> seal(std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv,
                                          std::span<const std::uint8_t> plaintext);
    // The plaintext of ciphertext and tag; throws CryptoException when the tag does not match,
    // before any plaintext is produced.
    static common::util::SecretBytes open(std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv,
                                          std::span<const std::uint8_t> sealed);
};

}  // namespace hsm
