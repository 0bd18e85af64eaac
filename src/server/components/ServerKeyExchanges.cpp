#include "server/components/ServerKeyExchanges.h"

#include "server/components/Curve25519SHA256LibSshServer.h"
#include "server/components/DiffieHellmanEcdh.h"
#include "server/components/DiffieHellmanGroup14Sha1JCE.h"
#include "server/components/DiffieHellmanGroup14Sha256JCE.h"
#include "server/components/DiffieHellmanGroup15Sha512JCE.h"
#include "server/components/DiffieHellmanGroup16Sha512JCE.h"
#include "server/components/DiffieHellmanGroup17Sha512JCE.h"
#include "server/components/DiffieHellmanGroup18Sha512JCE.h"
#include "server/components/DiffieHellmanGroup1Sha1JCE.h"
#include "server/components/DiffieHellmanGroupExchangeSha1JCE.h"
#include "server/components/DiffieHellmanGroupExchangeSha256JCE.h"
#include "server/components/Rsa1024SHA1KeyExchange.h"
#include "server/components/Rsa2048SHA2KeyExchange.h"

namespace server::components {

std::vector<std::shared_ptr<SshKeyExchangeServerFactory>> registeredServerKeyExchanges() {
    return {
        std::make_shared<Curve25519SHA256LibSshServer::Curve25519SHA256LibSshServerFactory>(),
        std::make_shared<Curve25519SHA256Server::Curve25519SHA256ServerFactory>(),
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
        std::make_shared<Rsa1024SHA1KeyExchange::Rsa1024SHA1KeyExchangeFactory>(),
        std::make_shared<Rsa2048SHA2KeyExchange::Rsa2048SHA2KeyExchangeFactory>(),
    };
}

}  // namespace server::components
