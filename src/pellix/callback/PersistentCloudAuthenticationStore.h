#pragma once
// The mutual-key store of the callback link: the node signs with its own key pair and verifies
// the proxy against the active authorised cloud key as it stands on disk at the moment of the
// check, so a key the proxy rotated to through the public-key subsystem is used from the next
// attempt on. The user name the proxy gives chooses nothing.
//
// Threads: looked up from the connection tasks of the mutual-key method; the identity serialises
// its own file access.
#include <memory>
#include <optional>
#include <string_view>

#include "pellix/callback/PersistentHostIdentity.h"
#include "server/MutualKeyAuthenticatonStore.h"

namespace pellix::callback {

class PersistentCloudAuthenticationStore : public server::MutualKeyAuthenticatonStore {
public:
    PersistentCloudAuthenticationStore(std::shared_ptr<PersistentHostIdentity> identity,
                                       common::ssh::components::SshKeyPair localKeyPair);

    // The node's key pair, whatever the connection or user.
    std::optional<common::ssh::components::SshKeyPair> getPrivateKey(brenlow::ssh::Connection& connection,
                                                                     std::string_view username) override;
    // The active cloud key, read and parsed afresh; null when no cloud key is stored.
    // platform::IllegalStateException "Unable to load the authorized cloud public key" carrying
    // the failure when the key cannot be read.
    std::shared_ptr<common::ssh::components::SshPublicKey> getPublicKey(brenlow::ssh::Connection& connection,
                                                                        std::string_view username) override;

private:
    const std::shared_ptr<PersistentHostIdentity> identity_;
    const common::ssh::components::SshKeyPair localKeyPair_;
};

}  // namespace pellix::callback
