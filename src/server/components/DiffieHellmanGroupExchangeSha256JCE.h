#pragma once
// "diffie-hellman-group-exchange-sha256": the group exchange with SHA-256 for H (RFC 4419).
#include <memory>
#include <string>
#include <vector>

#include "server/components/DiffieHellmanGroupExchangeSha1JCE.h"

namespace server::components {

class DiffieHellmanGroupExchangeSha256JCE : public DiffieHellmanGroupExchangeSha1JCE {
public:
    static constexpr const char* NAME = "diffie-hellman-group-exchange-sha256";

    class DiffieHellmanGroupExchangeSha256JCEFactory : public SshKeyExchangeServerFactory {
    public:
        std::unique_ptr<brenlow::ssh::SshKeyExchange> create() const override {
            return std::make_unique<DiffieHellmanGroupExchangeSha256JCE>();
        }
        std::vector<std::string> getKeys() const override { return {NAME}; }
    };

    DiffieHellmanGroupExchangeSha256JCE()
        : DiffieHellmanGroupExchangeSha1JCE("SHA-256", common::ssh::components::SecurityLevel::STRONG, 2000) {}

    std::string getAlgorithm() const override { return NAME; }
};

}  // namespace server::components
