#include "pellix/callback/CloudPublicKeyAuthenticationProvider.h"

#include "common/publickey/OpenSSHPublicKeyFile.h"
#include "common/publickey/SshKeyUtils.h"

namespace pellix::callback {

using common::publickey::SshKeyUtils;

// The proxy logs in with the node id as its user name, but only the keys decide: the user name
// (and the connection) plays no part in which key is accepted.
bool CloudPublicKeyAuthenticationProvider::isAuthorizedKey(const common::ssh::components::SshPublicKey& key,
                                                           std::string_view, brenlow::ssh::Connection&) {
    for (const std::string& text : identity_->authorizedCloudPublicKeys()) {
        auto authorised = SshKeyUtils::getPublicKey(text);
        if (authorised && authorised->equals(key)) return true;
    }
    return false;
}

std::vector<std::unique_ptr<common::publickey::SshPublicKeyFile>> CloudPublicKeyAuthenticationProvider::getKeys(
    std::string_view, brenlow::ssh::Connection&) {
    std::vector<std::unique_ptr<common::publickey::SshPublicKeyFile>> files;
    for (const std::string& text : identity_->authorizedCloudPublicKeys()) {
        auto key = SshKeyUtils::getPublicKey(text);
        files.push_back(std::make_unique<common::publickey::OpenSSHPublicKeyFile>(*key, KEY_COMMENT));
    }
    return files;
}

void CloudPublicKeyAuthenticationProvider::add(const common::ssh::components::SshPublicKey& key, std::string_view,
                                               std::string_view, brenlow::ssh::Connection&) {
    identity_->addAuthorizedCloudPublicKey(SshKeyUtils::getOpenSSHFormattedKey(key));
}

void CloudPublicKeyAuthenticationProvider::remove(const common::ssh::components::SshPublicKey& key, std::string_view,
                                                  brenlow::ssh::Connection&) {
    identity_->removeAuthorizedCloudPublicKey(SshKeyUtils::getOpenSSHFormattedKey(key));
}

}  // namespace pellix::callback
