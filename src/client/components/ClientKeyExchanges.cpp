/*
 * Builds the list of client key exchange factories, with one factory object per algorithm class. A
 * factory is not an exchange itself: as Curve25519SHA256ClientFactory shows, create makes a fresh
 * exchange object and getKeys gives the name it is registered under.
 */
#include "client/components/ClientKeyExchanges.h"

#include "client/components/Curve25519SHA256Client.h"
#include "client/components/DiffieHellmanEcdh.h"
#include "client/components/DiffieHellmanGroup14Sha1JCE.h"
#include "client/components/DiffieHellmanGroup14Sha256JCE.h"
#include "client/components/DiffieHellmanGroup15Sha512JCE.h"
#include "client/components/DiffieHellmanGroup16Sha512JCE.h"
#include "client/components/DiffieHellmanGroup17Sha512JCE.h"
#include "client/components/DiffieHellmanGroup18Sha512JCE.h"
#include "client/components/DiffieHellmanGroup1Sha1JCE.h"
#include "client/components/DiffieHellmanGroupExchangeSha1JCE.h"
#include "client/components/DiffieHellmanGroupExchangeSha256JCE.h"
#include "client/components/Rsa1024Sha1.h"
#include "client/components/Rsa2048Sha256.h"

namespace client::components {

// A call builds a new vector with new factory objects, so a caller may reorder or trim its copy
// without touching another caller's. The shared pointers keep a factory alive after the vector is
// gone.
std::vector<std::shared_ptr<SshKeyExchangeClientFactory>> registeredClientKeyExchanges() {
    // Position here is position in the result, so moving a line changes the default order:
    // curve25519 is at index 0, the P-256 exchange at 2, group14 with SHA-1 at 5, group1 at 11 and
    // the RSA pair at 14 and 15.
    return {
        std::make_shared<Curve25519SHA256Client::Curve25519SHA256ClientFactory>(),
        std::make_shared<Curve25519SHA256LibSshClient::Curve25519SHA256LibSshClientFactory>(),
        std::make_shared<DiffieHellmanEcdhNistp256::DiffieHellmanEcdhNistp256Factory>(),
        std::make_shared<DiffieHellmanEcdhNistp384::DiffieHellmanEcdhNistp384Factory>(),
        std::make_shared<DiffieHellmanEcdhNistp521::DiffieHellmanEcdhNistp521Factory>(),
        std::make_shared<DiffieHellmanGroup14Sha1JCE::DiffieHellmanGroup14Sha1JCEFactory>(),
        std::make_shared<DiffieHellmanGroup14Sha256JCE::DiffieHellmanGroup14Sha256JCEFactory>(),
        std::make_shared<DiffieHellmanGroup15Sha512JCE::DiffieHellmanGroup15Sha512JCEFactory>(),
        std::make_shared<DiffieHellmanGroup16Sha512JCE::DiffieHellmanGroup16Sha512JCEFactory>(),
        std::make_shared<DiffieHellmanGroup17Sha512JCE::DiffieHellmanGroup17Sha512JCEFactory>(),
        std::make_shared<DiffieHellmanGroup18Sha512JCE::DiffieHellmanGroup18Sha512JCEFactory>(),
        std::make_shared<DiffieHellmanGroup1Sha1JCE::DiffieHellmanGroup1Sha1JCEFactory>(),
        std::make_shared<DiffieHellmanGroupExchangeSha1JCE::DiffieHellmanGroupExchangeSha1JCEFactory>(),
        std::make_shared<DiffieHellmanGroupExchangeSha256JCE::DiffieHellmanGroupExchangeSha256JCEFactory>(),
        std::make_shared<Rsa1024Sha1::Rsa1024Sha1Factory>(),
        std::make_shared<Rsa2048Sha256::Rsa2048Sha256Factory>(),
    };
}

}  // namespace client::components
