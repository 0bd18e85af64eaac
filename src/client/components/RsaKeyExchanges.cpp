/*
 * Hands the registry one factory for each of the two RSA exchanges; an exchange itself is made
 * later, when create() is called.
 */
#include "client/components/RsaKeyExchanges.h"

#include <memory>

#include "client/components/Rsa1024Sha1.h"
#include "client/components/Rsa2048Sha256.h"

namespace client::components {

void addRsaKeyExchanges(common::ssh::components::ComponentFactory<brenlow::ssh::SshKeyExchange>& registry) {
    registry.add(std::make_shared<Rsa1024Sha1::Rsa1024Sha1Factory>());
    registry.add(std::make_shared<Rsa2048Sha256::Rsa2048Sha256Factory>());
}

}  // namespace client::components
