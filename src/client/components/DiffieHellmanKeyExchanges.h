#pragma once
// Registers the finite-field Diffie-Hellman client exchanges (the fixed groups and group
// exchange) in a key-exchange registry, one factory per SSH name.
#include "brenlow/ssh/SshKeyExchange.h"
#include "common/ssh/components/ComponentFactory.h"

namespace client::components {

void addDiffieHellmanKeyExchanges(common::ssh::components::ComponentFactory<brenlow::ssh::SshKeyExchange>& registry);

}  // namespace client::components
