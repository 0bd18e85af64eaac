#pragma once
// The base of concrete providers: checkKey is the provider's isAuthorizedKey, and the key
// management operations are not offered until a provider overrides them.
#include "server/PublicKeyAuthenticationProvider.h"

namespace server {

class AbstractPublicKeyAuthenticationProvider : public PublicKeyAuthenticationProvider {
public:
    bool checkKey(const common::ssh::components::SshPublicKey& key, std::string_view username,
                  brenlow::ssh::Connection& connection) override;
    // Each throws platform::UnsupportedOperationException.
    std::vector<std::unique_ptr<common::publickey::SshPublicKeyFile>> getKeys(
        std::string_view username, brenlow::ssh::Connection& connection) override;
    void add(const common::ssh::components::SshPublicKey& key, std::string_view comment, std::string_view username,
             brenlow::ssh::Connection& connection) override;
    void remove(const common::ssh::components::SshPublicKey& key, std::string_view username,
                brenlow::ssh::Connection& connection) override;
};

}  // namespace server
