#pragma once
// The envelope format: a fresh AES-256-GCM key and 12-byte IV per text, the key wrapped by the
// subclass. Layout: W (u16) | N (u8) | wrapped key (W) | IV (N) | ciphertext and 16-byte tag.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/util/SecretBytes.h"
#include "hsm/HsmEncryptionProvider.h"

namespace hsm {

class BaseEnvelopeEncryptionProvider : public HsmEncryptionProvider {
public:
    std::string encrypt(std::string_view plaintext) override;
    std::string decrypt(std::string_view envelope) override;

protected:
    virtual std::vector<std::uint8_t> encryptKey(std::span<const std::uint8_t> dataKey) = 0;
    virtual common::util::SecretBytes decryptKey(std::span<const std::uint8_t> wrappedKey) = 0;
};

}  // namespace hsm
