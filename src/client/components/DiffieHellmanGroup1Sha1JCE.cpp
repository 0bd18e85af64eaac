/*
 * Fixes the exchange to the group 1 prime with SHA-1 and the WEAK level; the protocol steps are
 * inherited.
 */
#include "client/components/DiffieHellmanGroup1Sha1JCE.h"

#include "common/ssh/components/DiffieHellmanGroups.h"

namespace client::components {

DiffieHellmanGroup1Sha1JCE::DiffieHellmanGroup1Sha1JCE()
    : DiffieHellmanGroup(NAME, common::ssh::components::DiffieHellmanGroups::group1(), "SHA-1", 1000,
                         common::ssh::components::SecurityLevel::WEAK) {}

}  // namespace client::components
