/*
 * Fixes the exchange to the group 14 prime with SHA-256 and the STRONG level; the protocol steps
 * are inherited.
 */
#include "client/components/DiffieHellmanGroup14Sha256JCE.h"

#include "common/ssh/components/DiffieHellmanGroups.h"

namespace client::components {

DiffieHellmanGroup14Sha256JCE::DiffieHellmanGroup14Sha256JCE()
    : DiffieHellmanGroup(NAME, common::ssh::components::DiffieHellmanGroups::group14(), "SHA-256", 2001,
                         common::ssh::components::SecurityLevel::STRONG) {}

}  // namespace client::components
