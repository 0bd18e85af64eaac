/*
 * Binds one fixed-group key exchange to its algorithm name: the name selects the group row, and
 * the nested factory creates instances under it.
 */
#pragma once
// "diffie-hellman-group14-sha1": the 2048-bit MODP group with SHA-1 for H.
#include <memory>
#include <string>
#include <vector>

#include "common/ssh/kex/FixedDiffieHellmanGroups.h"
#include "server/components/DiffieHellmanGroup.h"

namespace server::components {

class DiffieHellmanGroup14Sha1JCE : public DiffieHellmanGroup {
public:
    static constexpr const char* NAME = common::ssh::kex::FixedDiffieHellmanGroups::GROUP14_SHA1.data();

    // The same constant feeds the group lookup and getKeys, so the offered name and the group in
    // use stay in step.
    DiffieHellmanGroup14Sha1JCE() : DiffieHellmanGroup(common::ssh::kex::FixedDiffieHellmanGroups::named(NAME)) {}

    class DiffieHellmanGroup14Sha1JCEFactory : public SshKeyExchangeServerFactory {
    public:
        std::unique_ptr<brenlow::ssh::SshKeyExchange> create() const override {
            return std::make_unique<DiffieHellmanGroup14Sha1JCE>();
        }
        std::vector<std::string> getKeys() const override { return {NAME}; }
    };
};

}  // namespace server::components
