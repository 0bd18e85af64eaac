/*
 * Fixes the exchange to the group 16 prime with SHA-512 and the PARANOID level; the protocol steps
 * are inherited.
 */
#include "client/components/DiffieHellmanGroup16Sha512JCE.h"

#include "common/ssh/components/DiffieHellmanGroups.h"

namespace client::components {

DiffieHellmanGroup16Sha512JCE::DiffieHellmanGroup16Sha512JCE()
    : DiffieHellmanGroup(NAME, common::ssh::components::DiffieHellmanGroups::group16(), "SHA-512", 3016,
                         common::ssh::components::SecurityLevel::PARANOID) {}

}  // namespace client::components
