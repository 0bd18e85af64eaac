#pragma once
// The policy that decides whether a public-key authentication signature is good. The server
// context files it under this type whatever the subclass, so an application replaces the
// check by setting its own verifier. This type is abstract, so the lookup names the default:
// getPolicy<PublicKeyAuthenticationVerifier>(std::make_shared<DefaultPublicKeyAuthenticationVerifier>()).
// Called from the event queues of many connections at once: implementations are thread-safe.
#include <cstdint>
#include <span>
#include <typeindex>

#include "common/ssh/Policy.h"
#include "common/ssh/components/SshPublicKey.h"

namespace server {

class PublicKeyAuthenticationVerifier : public common::ssh::Policy {
public:
    std::type_index type() const override { return typeid(PublicKeyAuthenticationVerifier); }

    // Whether `signature` (the whole SSH signature encoding the client sent) is good for `data`
    // under the authorised key. Malformed signatures may answer false or throw SshException;
    // either way the request fails.
    virtual bool verifySignature(const common::ssh::components::SshPublicKey& key,
                                 std::span<const std::uint8_t> signature, std::span<const std::uint8_t> data) = 0;
};

}  // namespace server
