/*
 * Hands out key pairs one at a time: hasCredentialsRemaining moves the front of the queue into the
 * current slot, and both getters read that slot, throwing until the first such call has succeeded.
 */
#include "client/KeyPairAuthenticator.h"

#include "platform/Errors.h"

namespace client {

using common::ssh::components::SshKeyPair;

KeyPairAuthenticator::KeyPairAuthenticator(std::vector<SshKeyPair> pairs) : remaining_(pairs.begin(), pairs.end()) {}

const SshKeyPair& KeyPairAuthenticator::getAuthenticatingKey() {
    if (!current_) throw platform::IllegalStateException("No key pair in hand");
    return *current_;
}

std::shared_ptr<common::ssh::components::SshPublicKey> KeyPairAuthenticator::getNextKey() {
    if (!current_) throw platform::IllegalStateException("No key pair in hand");
    return current_->getPublicKey();
}

// Advances the queue as well as testing it, so a second call skips a pair. Once the queue is empty
// the last pair stays current.
bool KeyPairAuthenticator::hasCredentialsRemaining() {
    if (remaining_.empty()) return false;
    current_ = std::move(remaining_.front());
    remaining_.pop_front();
    return true;
}

}  // namespace client
