#pragma once
// Every client key exchange of the library, in the order the client offers them before its
// settings reorder them: curve25519 (both names), ECDH over the NIST curves, the fixed groups
// (group1 last, being the weakest), group exchange, then the RSA exchanges.
#include <memory>
#include <vector>

#include "client/components/SshKeyExchangeClient.h"

namespace client::components {

std::vector<std::shared_ptr<SshKeyExchangeClientFactory>> registeredClientKeyExchanges();

}  // namespace client::components
