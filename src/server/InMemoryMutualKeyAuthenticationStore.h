#pragma once
// A MutualKeyAuthenticatonStore over two maps keyed by user name, filled before connections are
// served and only read afterwards (no lock).
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "server/MutualKeyAuthenticatonStore.h"

namespace server {

class InMemoryMutualKeyAuthenticationStore : public MutualKeyAuthenticatonStore {
public:
    // Stores both under the user name, replacing what was there; the store, for chaining.
    InMemoryMutualKeyAuthenticationStore& addKey(const std::string& username,
                                                 const common::ssh::components::SshKeyPair& pair,
                                                 std::shared_ptr<common::ssh::components::SshPublicKey> publicKey);

    // What is stored under the user name; none for another.
    std::optional<common::ssh::components::SshKeyPair> getPrivateKey(brenlow::ssh::Connection& connection,
                                                                     std::string_view username) override;
    std::shared_ptr<common::ssh::components::SshPublicKey> getPublicKey(brenlow::ssh::Connection& connection,
                                                                        std::string_view username) override;

private:
    std::map<std::string, common::ssh::components::SshKeyPair, std::less<>> privateKeys_;
    std::map<std::string, std::shared_ptr<common::ssh::components::SshPublicKey>, std::less<>> publicKeys_;
};

}  // namespace server
