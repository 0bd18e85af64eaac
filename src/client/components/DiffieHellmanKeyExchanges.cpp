/*
 * Fills a key-exchange registry with the finite-field Diffie-Hellman factories: seven for fixed
 * groups and two for group exchange. No exchange object is built here; a factory makes one when
 * its create() is called.
 */
#include "client/components/DiffieHellmanKeyExchanges.h"

#include <memory>

#include "client/components/DiffieHellmanGroup14Sha1JCE.h"
#include "client/components/DiffieHellmanGroup14Sha256JCE.h"
#include "client/components/DiffieHellmanGroup15Sha512JCE.h"
#include "client/components/DiffieHellmanGroup16Sha512JCE.h"
#include "client/components/DiffieHellmanGroup17Sha512JCE.h"
#include "client/components/DiffieHellmanGroup18Sha512JCE.h"
#include "client/components/DiffieHellmanGroup1Sha1JCE.h"
#include "client/components/DiffieHellmanGroupExchangeSha1JCE.h"
#include "client/components/DiffieHellmanGroupExchangeSha256JCE.h"

namespace client::components {

// Each call needs the header of its class included above, since the factory is a nested type. For
// the two group exchanges the SSH name comes from the factory's getKeys() and the priority from
// the class constructor, so neither is repeated here and changing one means editing the class.
void addDiffieHellmanKeyExchanges(common::ssh::components::ComponentFactory<brenlow::ssh::SshKeyExchange>& registry) {
    registry.add(std::make_shared<DiffieHellmanGroup1Sha1JCE::DiffieHellmanGroup1Sha1JCEFactory>());
    registry.add(std::make_shared<DiffieHellmanGroup14Sha1JCE::DiffieHellmanGroup14Sha1JCEFactory>());
    registry.add(std::make_shared<DiffieHellmanGroup14Sha256JCE::DiffieHellmanGroup14Sha256JCEFactory>());
    registry.add(std::make_shared<DiffieHellmanGroup15Sha512JCE::DiffieHellmanGroup15Sha512JCEFactory>());
    registry.add(std::make_shared<DiffieHellmanGroup16Sha512JCE::DiffieHellmanGroup16Sha512JCEFactory>());
    registry.add(std::make_shared<DiffieHellmanGroup17Sha512JCE::DiffieHellmanGroup17Sha512JCEFactory>());
    registry.add(std::make_shared<DiffieHellmanGroup18Sha512JCE::DiffieHellmanGroup18Sha512JCEFactory>());
    registry.add(std::make_shared<DiffieHellmanGroupExchangeSha1JCE::DiffieHellmanGroupExchangeSha1JCEFactory>());
    registry.add(std::make_shared<DiffieHellmanGroupExchangeSha256JCE::DiffieHellmanGroupExchangeSha256JCEFactory>());
}

}  // namespace client::components
