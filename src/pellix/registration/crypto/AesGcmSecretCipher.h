#pragma once
// AES-256-GCM over a secret text: the result is the standard Base64 (with padding) of a fresh
// 12-byte IV, the ciphertext and the 16-byte tag, with no associated data. The cipher keeps its
// own wiped copy of the key; it has no other state, so concurrent calls are safe.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/util/SecretBytes.h"

namespace pellix::registration::crypto {

class AesGcmSecretCipher {
public:
    static constexpr std::size_t KEY_LENGTH = 32;
    static constexpr std::size_t IV_LENGTH = 12;
    static constexpr std::size_t TAG_LENGTH = 16;

    // platform::IllegalArgumentException "The encryption key must contain exactly 32 bytes".
    explicit AesGcmSecretCipher(std::span<const std::uint8_t> key);

    // The stored text of the plaintext. IllegalArgumentException for empty plaintext;
    // IllegalStateException "Unable to encrypt registration secret" when OpenSSL fails.
    std::string encrypt(std::string_view plaintext) const;
    // The plaintext of a stored text. IllegalArgumentException for empty text; IllegalStateException
    // for text that is not Base64, is too short, or fails its tag (wrong key, changed bytes).
    std::string decrypt(std::string_view text) const;

private:
    common::util::SecretBytes key_;
};

}  // namespace pellix::registration::crypto
