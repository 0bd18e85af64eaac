/*
 * Fixes the exchange to the group 14 prime with SHA-1 and the WEAK level; the protocol steps are
 * inherited.
 */
#include "client/components/DiffieHellmanGroup14Sha1JCE.h"

#include "common/ssh/components/DiffieHellmanGroups.h"

namespace client::components {

DiffieHellmanGroup14Sha1JCE::DiffieHellmanGroup14Sha1JCE()
    : DiffieHellmanGroup(NAME, common::ssh::components::DiffieHellmanGroups::group14(), "SHA-1", 1001,
                         common::ssh::components::SecurityLevel::WEAK) {}

}  // namespace client::components
