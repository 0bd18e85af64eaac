/*
 * Binds the name to its row in FixedDiffieHellmanGroups and offers a factory that creates a fresh
 * exchange on each call; the protocol work is inherited.
 */
#pragma once
// "diffie-hellman-group14-sha256": the 2048-bit MODP group with SHA-256 for H.
#include <memory>
#include <string>
#include <vector>

#include "client/components/DiffieHellmanGroup.h"
#include "common/ssh/kex/FixedDiffieHellmanGroups.h"

namespace client::components {

class DiffieHellmanGroup14Sha256JCE : public DiffieHellmanGroup {
public:
    // Must end in a NUL: getKeys builds a std::string from this bare pointer, which carries no
    // length.
    static constexpr const char* NAME = common::ssh::kex::FixedDiffieHellmanGroups::GROUP14_SHA256.data();

    DiffieHellmanGroup14Sha256JCE() : DiffieHellmanGroup(common::ssh::kex::FixedDiffieHellmanGroups::named(NAME)) {}

    class DiffieHellmanGroup14Sha256JCEFactory : public SshKeyExchangeClientFactory {
    public:
        std::unique_ptr<brenlow::ssh::SshKeyExchange> create() const override {
            return std::make_unique<DiffieHellmanGroup14Sha256JCE>();
        }
        std::vector<std::string> getKeys() const override { return {NAME}; }
    };
};

}  // namespace client::components
