#pragma once
// Key material from a finished key exchange, as RFC 4253 section 7.2 defines it:
// HASH(K || H || letter || session_id), extended by HASH(K || H || everything so far).
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/ssh/components/Digest.h"
#include "common/util/SecretBytes.h"

namespace brenlow::ssh {

class SshKeyDerivation {
public:
    SshKeyDerivation() = delete;

    // `k` is the mpint body of the shared secret (its 4-byte length is prefixed here), `h` the
    // exchange hash, `letter` one of 'A' to 'F'. Returns a whole number of digest outputs, at
    // least one, so at least `length` bytes; callers use the leading bytes. The result is key
    // material in a holder that wipes itself, and no partial key outlives a failure. `digest` is
    // reset first; it is used by this call alone. Keeps no state, so any thread may call it with
    // its own digest.
    static common::util::SecretBytes deriveSshKey(common::ssh::components::Digest& digest,
                                                  std::span<const std::uint8_t> k, std::span<const std::uint8_t> h,
                                                  char letter, std::span<const std::uint8_t> sessionId,
                                                  std::size_t length);
};

}  // namespace brenlow::ssh
