/*
 * Keeps each user's key pair and public key in two maps that addKey fills together and the getters
 * search by exact user name, ignoring the connection.
 */
#include "server/InMemoryMutualKeyAuthenticationStore.h"

#include <utility>

namespace server {

InMemoryMutualKeyAuthenticationStore& InMemoryMutualKeyAuthenticationStore::addKey(
    const std::string& username, const common::ssh::components::SshKeyPair& pair,
    std::shared_ptr<common::ssh::components::SshPublicKey> publicKey) {
    // The pair is copied in, while the public key stays shared with the caller.
    privateKeys_.insert_or_assign(username, pair);
    publicKeys_.insert_or_assign(username, std::move(publicKey));
    return *this;
}

std::optional<common::ssh::components::SshKeyPair> InMemoryMutualKeyAuthenticationStore::getPrivateKey(
    brenlow::ssh::Connection&, std::string_view username) {
    auto it = privateKeys_.find(username);
    if (it == privateKeys_.end()) return std::nullopt;
    return it->second;
}

std::shared_ptr<common::ssh::components::SshPublicKey> InMemoryMutualKeyAuthenticationStore::getPublicKey(
    brenlow::ssh::Connection&, std::string_view username) {
    auto it = publicKeys_.find(username);
    // A user stored with a null public key looks the same as an unknown one.
    return it == publicKeys_.end() ? nullptr : it->second;
}

}  // namespace server
