#pragma once
// Where the mutual-key method finds its keys: the pair the node signs with and the client's
// public key, both from a store looked up by connection. The request's user name is handed on
// only because the in-memory store files keys under it; on the callback link the user name the
// proxy gives (the node id) never chooses a key: the node's host key and the active cloud key
// alone decide.
#include <memory>
#include <optional>
#include <string_view>

#include "server/MutualKeyAuthenticatonStore.h"

namespace pellix::callback {

class MutualCallbackAuthenticationProvider {
public:
    explicit MutualCallbackAuthenticationProvider(std::shared_ptr<server::MutualKeyAuthenticatonStore> store)
        : store_(std::move(store)) {}

    std::optional<common::ssh::components::SshKeyPair> getLocalPrivateKey(brenlow::ssh::Connection& connection,
                                                                          std::string_view username) {
        return store_->getPrivateKey(connection, username);
    }
    std::shared_ptr<common::ssh::components::SshPublicKey> getRemotePublicKey(brenlow::ssh::Connection& connection,
                                                                              std::string_view username) {
        return store_->getPublicKey(connection, username);
    }

private:
    std::shared_ptr<server::MutualKeyAuthenticatonStore> store_;
};

}  // namespace pellix::callback
