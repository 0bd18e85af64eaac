/*
 * Adds no exchange logic of its own: it picks a row of the fixed-group table by name and provides
 * a factory for it.
 */
#pragma once
// "diffie-hellman-group17-sha512": the 6144-bit MODP group with SHA-512 for H.
#include <memory>
#include <string>
#include <vector>

#include "common/ssh/kex/FixedDiffieHellmanGroups.h"
#include "server/components/DiffieHellmanGroup.h"

namespace server::components {

class DiffieHellmanGroup17Sha512JCE : public DiffieHellmanGroup {
public:
    // data() drops the length, so the text must end in a zero byte for getKeys to build its
    // string.
    static constexpr const char* NAME = common::ssh::kex::FixedDiffieHellmanGroups::GROUP17_SHA512.data();

    DiffieHellmanGroup17Sha512JCE() : DiffieHellmanGroup(common::ssh::kex::FixedDiffieHellmanGroups::named(NAME)) {}

    class DiffieHellmanGroup17Sha512JCEFactory : public SshKeyExchangeServerFactory {
    public:
        std::unique_ptr<brenlow::ssh::SshKeyExchange> create() const override {
            return std::make_unique<DiffieHellmanGroup17Sha512JCE>();
        }
        std::vector<std::string> getKeys() const override { return {NAME}; }
    };
};

}  // namespace server::components
