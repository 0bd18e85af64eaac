#include "server/components/ServerKeyExchanges.h"

#include "server/components/Curve25519SHA256LibSshServer.h"

namespace server::components {

std::vector<std::shared_ptr<SshKeyExchangeServerFactory>> registeredServerKeyExchanges() {
    // TODO: the ECDH, fixed-group, group-exchange and RSA server exchanges follow in this order
    // once they exist; until then a server offers only curve25519.
    return {
        std::make_shared<Curve25519SHA256LibSshServer::Curve25519SHA256LibSshServerFactory>(),
        std::make_shared<Curve25519SHA256Server::Curve25519SHA256ServerFactory>(),
    };
}

}  // namespace server::components
