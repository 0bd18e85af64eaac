#include "server/components/ServerKeyExchanges.h"

#include "server/components/Curve25519SHA256LibSshServer.h"
#include "server/components/DiffieHellmanEcdh.h"

namespace server::components {

std::vector<std::shared_ptr<SshKeyExchangeServerFactory>> registeredServerKeyExchanges() {
    // TODO: the fixed-group, group-exchange and RSA server exchanges follow in this order once
    // they exist.
    return {
        std::make_shared<Curve25519SHA256LibSshServer::Curve25519SHA256LibSshServerFactory>(),
        std::make_shared<Curve25519SHA256Server::Curve25519SHA256ServerFactory>(),
        std::make_shared<DiffieHellmanEcdhNistp256::DiffieHellmanEcdhNistp256Factory>(),
        std::make_shared<DiffieHellmanEcdhNistp384::DiffieHellmanEcdhNistp384Factory>(),
        std::make_shared<DiffieHellmanEcdhNistp521::DiffieHellmanEcdhNistp521Factory>(),
    };
}

}  // namespace server::components
