#pragma once
// "rsa1024-sha1": RSA key exchange with a 1024-bit transient key and SHA-1 for OAEP and for H.
#include <memory>
#include <string>
#include <vector>

#include "server/components/RsaKeyExchange.h"

namespace server::components {

class Rsa1024SHA1KeyExchange : public RsaKeyExchange {
public:
    static constexpr const char* NAME = "rsa1024-sha1";

    Rsa1024SHA1KeyExchange()
        : RsaKeyExchange(NAME, "SHA-1", 1000, common::ssh::components::SecurityLevel::WEAK, 1024,
                         "RSA/None/OAEPWithSHA1AndMGF1Padding", 20) {}

    class Rsa1024SHA1KeyExchangeFactory : public SshKeyExchangeServerFactory {
    public:
        std::unique_ptr<brenlow::ssh::SshKeyExchange> create() const override {
            return std::make_unique<Rsa1024SHA1KeyExchange>();
        }
        std::vector<std::string> getKeys() const override { return {NAME}; }
    };
};

}  // namespace server::components
