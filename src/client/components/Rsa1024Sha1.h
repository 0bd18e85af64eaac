/*
 * Fixes the digest, padding and secret size for the RSA exchange with SHA-1, and offers it through
 * a factory.
 */
#pragma once
// "rsa1024-sha1": RSA key exchange with SHA-1 for H and for OAEP.
#include <memory>
#include <string>
#include <vector>

#include "client/components/RsaKeyExchange.h"

namespace client::components {

class Rsa1024Sha1 : public RsaKeyExchange {
public:
    static constexpr const char* NAME = "rsa1024-sha1";
    // In bytes. OAEP with SHA-1 under a 1024-bit key holds 128 - 2*20 - 2 = 86 bytes, and the
    // plaintext is at most 4 + 80 = 84.
    static constexpr std::size_t SECRET_LENGTH = 80;

    Rsa1024Sha1()
        : RsaKeyExchange(NAME, "SHA-1", 1, common::ssh::components::SecurityLevel::WEAK, SECRET_LENGTH,
                         "RSA/None/OAEPWithSHA1AndMGF1Padding", "SHA-1") {}

    class Rsa1024Sha1Factory : public SshKeyExchangeClientFactory {
    public:
        std::unique_ptr<brenlow::ssh::SshKeyExchange> create() const override {
            return std::make_unique<Rsa1024Sha1>();
        }
        std::vector<std::string> getKeys() const override { return {NAME}; }
    };
};

}  // namespace client::components
