#pragma once
// Public-key authentication over key pairs held in memory, tried in the order given. A pair
// whose public key is an OpenSSH user certificate authenticates with that certificate.
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "client/PublicKeyAuthenticator.h"

namespace client {

class KeyPairAuthenticator : public PublicKeyAuthenticator {
public:
    // The pairs are copied; an empty list fails the attempt without a request.
    explicit KeyPairAuthenticator(std::vector<common::ssh::components::SshKeyPair> pairs);

protected:
    const common::ssh::components::SshKeyPair& getAuthenticatingKey() override;
    std::shared_ptr<common::ssh::components::SshPublicKey> getNextKey() override;
    bool hasCredentialsRemaining() override;

private:
    std::deque<common::ssh::components::SshKeyPair> remaining_;
    std::optional<common::ssh::components::SshKeyPair> current_;
};

}  // namespace client
