#include "server/AbstractPublicKeyAuthenticationProvider.h"

#include "platform/Errors.h"

namespace server {

using common::ssh::components::SshPublicKey;

bool AbstractPublicKeyAuthenticationProvider::checkKey(const SshPublicKey& key, std::string_view username,
                                                       brenlow::ssh::Connection& connection) {
    return isAuthorizedKey(key, username, connection);
}

std::vector<std::unique_ptr<common::publickey::SshPublicKeyFile>> AbstractPublicKeyAuthenticationProvider::getKeys(
    std::string_view, brenlow::ssh::Connection&) {
    throw platform::UnsupportedOperationException("This provider does not list keys");
}

void AbstractPublicKeyAuthenticationProvider::add(const SshPublicKey&, std::string_view, std::string_view,
                                                  brenlow::ssh::Connection&) {
    throw platform::UnsupportedOperationException("This provider does not add keys");
}

void AbstractPublicKeyAuthenticationProvider::remove(const SshPublicKey&, std::string_view, brenlow::ssh::Connection&) {
    throw platform::UnsupportedOperationException("This provider does not remove keys");
}

}  // namespace server
