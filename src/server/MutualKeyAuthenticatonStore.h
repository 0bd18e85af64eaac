#pragma once
// The key material of mutual-key authentication for a connection's user: the pair this side
// proves itself with, and the public key the peer must prove it holds. Looked up by the user name
// of the request being checked, since the connection has no user name of its own until the user
// has authenticated.
#include <memory>
#include <optional>
#include <string_view>

#include "common/ssh/components/SshKeyPair.h"

namespace brenlow::ssh {
class Connection;
}
namespace common::ssh::components {
class SshPublicKey;
}

namespace server {

class MutualKeyAuthenticatonStore {
public:
    virtual ~MutualKeyAuthenticatonStore() = default;

    // None when the store holds nothing for the user.
    virtual std::optional<common::ssh::components::SshKeyPair> getPrivateKey(brenlow::ssh::Connection& connection,
                                                                             std::string_view username) = 0;
    virtual std::shared_ptr<common::ssh::components::SshPublicKey> getPublicKey(brenlow::ssh::Connection& connection,
                                                                                std::string_view username) = 0;
};

}  // namespace server
