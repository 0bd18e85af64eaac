/*
 * Fixes the exchange to the group 15 prime with SHA-512 and the PARANOID level; the protocol steps
 * are inherited.
 */
#include "client/components/DiffieHellmanGroup15Sha512JCE.h"

#include "common/ssh/components/DiffieHellmanGroups.h"

namespace client::components {

DiffieHellmanGroup15Sha512JCE::DiffieHellmanGroup15Sha512JCE()
    : DiffieHellmanGroup(NAME, common::ssh::components::DiffieHellmanGroups::group15(), "SHA-512", 3015,
                         common::ssh::components::SecurityLevel::PARANOID) {}

}  // namespace client::components
