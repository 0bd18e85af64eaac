/*
 * Supplies the SHA-1 constants to the shared group exchange, plus a factory whose create() returns
 * a new instance on each call.
 */
#pragma once
// "diffie-hellman-group-exchange-sha1": group exchange with SHA-1 for H.
#include <memory>
#include <string>
#include <vector>

#include "client/components/DiffieHellmanGroupExchange.h"

namespace client::components {

class DiffieHellmanGroupExchangeSha1JCE : public DiffieHellmanGroupExchange {
public:
    // Serves as both getAlgorithm() and the factory key; its "group-exchange" part makes
    // acceptKeyExchangeMessage expect the GROUP message first, then REPLY.
    static constexpr const char* NAME = "diffie-hellman-group-exchange-sha1";

    DiffieHellmanGroupExchangeSha1JCE()
        : DiffieHellmanGroupExchange(NAME, "SHA-1", 1002, common::ssh::components::SecurityLevel::WEAK) {}

    class DiffieHellmanGroupExchangeSha1JCEFactory : public SshKeyExchangeClientFactory {
    public:
        std::unique_ptr<brenlow::ssh::SshKeyExchange> create() const override {
            return std::make_unique<DiffieHellmanGroupExchangeSha1JCE>();
        }
        std::vector<std::string> getKeys() const override { return {NAME}; }
    };
};

}  // namespace client::components
