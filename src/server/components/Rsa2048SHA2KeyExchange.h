#pragma once
// "rsa2048-sha256": RSA key exchange with a 2048-bit transient key and SHA-256 for OAEP and for H.
#include <memory>
#include <string>
#include <vector>

#include "server/components/RsaKeyExchange.h"

namespace server::components {

class Rsa2048SHA2KeyExchange : public RsaKeyExchange {
public:
    static constexpr const char* NAME = "rsa2048-sha256";

    Rsa2048SHA2KeyExchange()
        : RsaKeyExchange(NAME, "SHA-256", 2000, common::ssh::components::SecurityLevel::STRONG, 2048,
                         "RSA/None/OAEPWithSHA256AndMGF1Padding", 32) {}

    class Rsa2048SHA2KeyExchangeFactory : public SshKeyExchangeServerFactory {
    public:
        std::unique_ptr<brenlow::ssh::SshKeyExchange> create() const override {
            return std::make_unique<Rsa2048SHA2KeyExchange>();
        }
        std::vector<std::string> getKeys() const override { return {NAME}; }
    };
};

}  // namespace server::components
