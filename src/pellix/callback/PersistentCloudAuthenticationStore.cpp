/*
 * Answers both key lookups of the callback link without looking at the connection or the user
 * name: the signing pair is fixed at construction, while the cloud key is asked of the shared
 * identity on each call.
 */
#include "pellix/callback/PersistentCloudAuthenticationStore.h"

#include <exception>

#include "common/publickey/SshKeyUtils.h"
#include "platform/Errors.h"

namespace pellix::callback {

PersistentCloudAuthenticationStore::PersistentCloudAuthenticationStore(std::shared_ptr<PersistentHostIdentity> identity,
                                                                       common::ssh::components::SshKeyPair localKeyPair)
    : identity_(std::move(identity)), localKeyPair_(std::move(localKeyPair)) {
    // Tests the member because the parameter has already been moved from in the initialiser list.
    if (!identity_) throw platform::NullPointerException("identity");
}

std::optional<common::ssh::components::SshKeyPair> PersistentCloudAuthenticationStore::getPrivateKey(
    brenlow::ssh::Connection&, std::string_view) {
    return localKeyPair_;
}

std::shared_ptr<common::ssh::components::SshPublicKey> PersistentCloudAuthenticationStore::getPublicKey(
    brenlow::ssh::Connection&, std::string_view) {
    try {
        const auto active = identity_->authorizedCloudPublicKey();
        // A missing cloud key file gives null here, whereas an unreadable or malformed one takes
        // the exception path below.
        if (!active) return nullptr;
        return common::publickey::SshKeyUtils::getPublicKey(*active);
    } catch (const platform::IOException&) {
        throw platform::IllegalStateException("Unable to load the authorized cloud public key",
                                              std::current_exception());
    }
}

}  // namespace pellix::callback
