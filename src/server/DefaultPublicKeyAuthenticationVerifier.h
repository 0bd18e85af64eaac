#pragma once
// The key's own signature check, nothing more.
#include "server/PublicKeyAuthenticationVerifier.h"

namespace server {

class DefaultPublicKeyAuthenticationVerifier : public PublicKeyAuthenticationVerifier {
public:
    // The key's verifySignature; its SshException for a malformed signature passes.
    bool verifySignature(const common::ssh::components::SshPublicKey& key, std::span<const std::uint8_t> signature,
                         std::span<const std::uint8_t> data) override;
};

}  // namespace server
