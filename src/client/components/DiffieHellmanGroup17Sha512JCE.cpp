/*
 * Fixes the exchange to the group 17 prime with SHA-512 and the PARANOID level; the protocol steps
 * are inherited.
 */
#include "client/components/DiffieHellmanGroup17Sha512JCE.h"

#include "common/ssh/components/DiffieHellmanGroups.h"

namespace client::components {

DiffieHellmanGroup17Sha512JCE::DiffieHellmanGroup17Sha512JCE()
    : DiffieHellmanGroup(NAME, common::ssh::components::DiffieHellmanGroups::group17(), "SHA-512", 3017,
                         common::ssh::components::SecurityLevel::PARANOID) {}

}  // namespace client::components
