/*
 * Selects a fixed group by its algorithm name for the inherited exchange, and lets a factory
 * create that exchange under the same name.
 */
#pragma once
// "diffie-hellman-group1-sha1": the 1024-bit MODP group (Oakley group 2) with SHA-1 for H.
#include <memory>
#include <string>
#include <vector>

#include "common/ssh/kex/FixedDiffieHellmanGroups.h"
#include "server/components/DiffieHellmanGroup.h"

namespace server::components {

class DiffieHellmanGroup1Sha1JCE : public DiffieHellmanGroup {
public:
    static constexpr const char* NAME = common::ssh::kex::FixedDiffieHellmanGroups::GROUP1_SHA1.data();

    DiffieHellmanGroup1Sha1JCE() : DiffieHellmanGroup(common::ssh::kex::FixedDiffieHellmanGroups::named(NAME)) {}

    class DiffieHellmanGroup1Sha1JCEFactory : public SshKeyExchangeServerFactory {
    public:
        std::unique_ptr<brenlow::ssh::SshKeyExchange> create() const override {
            return std::make_unique<DiffieHellmanGroup1Sha1JCE>();
        }
        // The key has to be the name used in negotiation; it comes from NAME, which also picks the
        // group.
        std::vector<std::string> getKeys() const override { return {NAME}; }
    };
};

}  // namespace server::components
