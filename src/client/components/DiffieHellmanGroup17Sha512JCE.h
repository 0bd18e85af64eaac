/*
 * Ties a name and a factory to the inherited exchange; the constructor body, which picks the prime
 * and hash, lives outside this header.
 */
#pragma once
// "diffie-hellman-group17-sha512": the 6144-bit MODP group with SHA-512 for H.
#include <memory>
#include <string>
#include <vector>

#include "client/components/DiffieHellmanGroup.h"

namespace client::components {

class DiffieHellmanGroup17Sha512JCE : public DiffieHellmanGroup {
public:
    static constexpr const char* NAME = "diffie-hellman-group17-sha512";

    DiffieHellmanGroup17Sha512JCE();

    class DiffieHellmanGroup17Sha512JCEFactory : public SshKeyExchangeClientFactory {
    public:
        std::unique_ptr<brenlow::ssh::SshKeyExchange> create() const override {
            return std::make_unique<DiffieHellmanGroup17Sha512JCE>();
        }
        // NAME also goes to the base constructor, keeping this key and the exchange's own name
        // equal.
        std::vector<std::string> getKeys() const override { return {NAME}; }
    };
};

}  // namespace client::components
