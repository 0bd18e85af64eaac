/*
 * Binds the shared group exchange to SHA-256 with a STRONG rating, and its nested factory offers
 * it under one SSH name.
 */
#pragma once
// "diffie-hellman-group-exchange-sha256": group exchange with SHA-256 for H.
#include <memory>
#include <string>
#include <vector>

#include "client/components/DiffieHellmanGroupExchange.h"

namespace client::components {

class DiffieHellmanGroupExchangeSha256JCE : public DiffieHellmanGroupExchange {
public:
    static constexpr const char* NAME = "diffie-hellman-group-exchange-sha256";

    DiffieHellmanGroupExchangeSha256JCE()
        : DiffieHellmanGroupExchange(NAME, "SHA-256", 2003, common::ssh::components::SecurityLevel::STRONG) {}

    class DiffieHellmanGroupExchangeSha256JCEFactory : public SshKeyExchangeClientFactory {
    public:
        std::unique_ptr<brenlow::ssh::SshKeyExchange> create() const override {
            // Each key exchange needs its own object, because the base class counts the message
            // phase upwards as messages are accepted, so a used instance would refuse a new GROUP
            // message.
            return std::make_unique<DiffieHellmanGroupExchangeSha256JCE>();
        }
        std::vector<std::string> getKeys() const override { return {NAME}; }
    };
};

}  // namespace client::components
