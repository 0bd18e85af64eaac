#pragma once
// The server's key-exchange factories in the order the server context tries and self-tests
// them. New instances each call; the caller owns them.
#include <memory>
#include <vector>

#include "server/components/SshKeyExchangeServer.h"

namespace server::components {

std::vector<std::shared_ptr<SshKeyExchangeServerFactory>> registeredServerKeyExchanges();

}  // namespace server::components
