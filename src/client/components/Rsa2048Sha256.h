/*
 * Fixes the digest, padding and secret size for the RSA exchange with SHA-256, and offers it
 * through a factory.
 */
#pragma once
// "rsa2048-sha256": RSA key exchange with SHA-256 for H and for OAEP.
#include <memory>
#include <string>
#include <vector>

#include "client/components/RsaKeyExchange.h"

namespace client::components {

class Rsa2048Sha256 : public RsaKeyExchange {
public:
    static constexpr const char* NAME = "rsa2048-sha256";
    // In bytes. OAEP with SHA-256 under a 2048-bit key holds 256 - 2*32 - 2 = 190 bytes, and the
    // plaintext is at most 4 + 185 = 189, so there is one byte to spare.
    static constexpr std::size_t SECRET_LENGTH = 185;

    Rsa2048Sha256()
        : RsaKeyExchange(NAME, "SHA-256", 2000, common::ssh::components::SecurityLevel::STRONG, SECRET_LENGTH,
                         "RSA/None/OAEPWithSHA256AndMGF1Padding", "SHA-256") {}

    class Rsa2048Sha256Factory : public SshKeyExchangeClientFactory {
    public:
        std::unique_ptr<brenlow::ssh::SshKeyExchange> create() const override {
            return std::make_unique<Rsa2048Sha256>();
        }
        std::vector<std::string> getKeys() const override { return {NAME}; }
    };
};

}  // namespace client::components
