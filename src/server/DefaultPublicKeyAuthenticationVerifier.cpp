/*
 * Leaves the signature check to the key itself: signature and data go through unchanged and the
 * key's answer comes straight back.
 */
#include "server/DefaultPublicKeyAuthenticationVerifier.h"

namespace server {

bool DefaultPublicKeyAuthenticationVerifier::verifySignature(const common::ssh::components::SshPublicKey& key,
                                                             std::span<const std::uint8_t> signature,
                                                             std::span<const std::uint8_t> data) {
    return key.verifySignature(signature, data);
}

}  // namespace server
