#pragma once
// Registers the RSA client key exchanges ("rsa1024-sha1", "rsa2048-sha256") in a key-exchange
// registry.
#include "brenlow/ssh/SshKeyExchange.h"
#include "common/ssh/components/ComponentFactory.h"

namespace client::components {

void addRsaKeyExchanges(common::ssh::components::ComponentFactory<brenlow::ssh::SshKeyExchange>& registry);

}  // namespace client::components
