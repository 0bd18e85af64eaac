/*
 * Fixes the exchange to the group 18 prime with SHA-512 and the PARANOID level; the protocol steps
 * are inherited.
 */
#include "client/components/DiffieHellmanGroup18Sha512JCE.h"

#include "common/ssh/components/DiffieHellmanGroups.h"

namespace client::components {

DiffieHellmanGroup18Sha512JCE::DiffieHellmanGroup18Sha512JCE()
    : DiffieHellmanGroup(NAME, common::ssh::components::DiffieHellmanGroups::group18(), "SHA-512", 3018,
                         common::ssh::components::SecurityLevel::PARANOID) {}

}  // namespace client::components
