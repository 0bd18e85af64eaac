#pragma once
// The proxy's authorised cloud keys as a public-key authentication provider and as the key store
// of the public-key subsystem, so keys the proxy adds or removes take effect at once. Called from
// many connections' event queues; the identity serialises its updates.
#include <memory>

#include "pellix/callback/PersistentHostIdentity.h"
#include "server/AbstractPublicKeyAuthenticationProvider.h"

namespace pellix::callback {

class CloudPublicKeyAuthenticationProvider : public server::AbstractPublicKeyAuthenticationProvider {
public:
    static constexpr std::string_view KEY_COMMENT = "pellix-credential";

    explicit CloudPublicKeyAuthenticationProvider(std::shared_ptr<PersistentHostIdentity> identity)
        : identity_(std::move(identity)) {}

    bool isAuthorizedKey(const common::ssh::components::SshPublicKey& key, std::string_view username,
                         brenlow::ssh::Connection& connection) override;
    std::vector<std::unique_ptr<common::publickey::SshPublicKeyFile>> getKeys(
        std::string_view username, brenlow::ssh::Connection& connection) override;
    void add(const common::ssh::components::SshPublicKey& key, std::string_view comment, std::string_view username,
             brenlow::ssh::Connection& connection) override;
    void remove(const common::ssh::components::SshPublicKey& key, std::string_view username,
                brenlow::ssh::Connection& connection) override;

private:
    std::shared_ptr<PersistentHostIdentity> identity_;
};

}  // namespace pellix::callback
