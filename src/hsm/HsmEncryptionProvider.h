#pragma once
// Envelope encryption of short secrets (tokens, a private JWK) at rest.
#include <string>
#include <string_view>

namespace hsm {

class HsmEncryptionProvider {
public:
    virtual ~HsmEncryptionProvider() = default;
    // The envelope text (one line of standard Base64) of the text's UTF-8 bytes.
    virtual std::string encrypt(std::string_view plaintext) = 0;
    // The text an envelope holds (malformed UTF-8 in it shown as U+FFFD); throws
    // IllegalArgumentException for a malformed envelope (its Base64 included) and CryptoException
    // (hsm/CryptoException.h) for a wrong key or altered data.
    virtual std::string decrypt(std::string_view envelope) = 0;
};

}  // namespace hsm
