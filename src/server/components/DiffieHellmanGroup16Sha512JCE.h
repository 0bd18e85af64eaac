/*
 * Ties an algorithm name to its row of the fixed-group table and supplies the factory that offers
 * the exchange under that name.
 */
#pragma once
// "diffie-hellman-group16-sha512": the 4096-bit MODP group with SHA-512 for H.
#include <memory>
#include <string>
#include <vector>

#include "common/ssh/kex/FixedDiffieHellmanGroups.h"
#include "server/components/DiffieHellmanGroup.h"

namespace server::components {

class DiffieHellmanGroup16Sha512JCE : public DiffieHellmanGroup {
public:
    static constexpr const char* NAME = common::ssh::kex::FixedDiffieHellmanGroups::GROUP16_SHA512.data();

    DiffieHellmanGroup16Sha512JCE() : DiffieHellmanGroup(common::ssh::kex::FixedDiffieHellmanGroups::named(NAME)) {}

    class DiffieHellmanGroup16Sha512JCEFactory : public SshKeyExchangeServerFactory {
    public:
        // Returns a new instance per call, because an exchange keeps its own private exponent,
        // client value and secret in members.
        std::unique_ptr<brenlow::ssh::SshKeyExchange> create() const override {
            return std::make_unique<DiffieHellmanGroup16Sha512JCE>();
        }
        std::vector<std::string> getKeys() const override { return {NAME}; }
    };
};

}  // namespace server::components
