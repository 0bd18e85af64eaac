#pragma once
// The checks of the values a peer sends during a key exchange, shared by both roles so each side
// refuses the same things in the same words. `peer` names who sent the value in the message
// ("server" on the client side, "client" on the server side). Each throws SshException and is
// otherwise silent; any thread may call them.
#include <cstdint>
#include <span>
#include <string_view>

#include "common/util/BigInteger.h"
#include "common/util/OpenSslPtr.h"

namespace common::ssh::kex {

class PeerValueChecks {
public:
    PeerValueChecks() = delete;

    // 1 < y < p - 1 (RFC 4253 section 8): 0, 1 and p - 1 would pin K to a few known values.
    // Throws "Key exchange detected invalid <name> value <y in hex>" (PROTOCOL_VIOLATION).
    static void checkDiffieHellmanValue(const common::util::BigInteger& y, const common::util::BigInteger& p,
                                        std::string_view name);
    // The same range for K read as an unsigned number; the value stays out of the message, since
    // it is the shared secret. Throws "Key exchange detected invalid k value".
    static void checkDiffieHellmanSecret(std::span<const std::uint8_t> k, const common::util::BigInteger& p);

    // An X25519 public value is exactly 32 bytes (RFC 8731 section 3). Throws "The <peer>'s
    // curve25519 public value is N bytes, not 32" (KEY_EXCHANGE_FAILED).
    static void checkX25519PublicValue(std::span<const std::uint8_t> value, std::string_view peer);
    // A peer value of small order forces the all-zero secret, which anyone could compute
    // (RFC 8731 section 3). Throws "The curve25519 shared secret is zero" (KEY_EXCHANGE_FAILED).
    static void checkX25519Secret(std::span<const std::uint8_t> sharedSecret);

    // The RSA key exchange's K, as an mpint body, lies in 0 <= K < 2^(KLEN - 2*HLEN - 49) for a
    // transient key of `modulusBits` and an OAEP hash of `hashBytes` (RFC 4432 section 4).
    // Throws "The RSA key exchange secret is out of range" (KEY_EXCHANGE_FAILED); the value
    // stays out of the message, since it is the shared secret.
    static void checkRsaSecret(std::span<const std::uint8_t> secretMpintBody, int modulusBits, int hashBytes);

    // The peer's ECDH point: the uncompressed form at the curve's size, and a valid point of the
    // curve (not off it, not at infinity), so an invalid-curve point never reaches the agreement.
    // Returns the point as a provider key for the agreement. Throws "The <peer>'s point is not an
    // uncompressed point of <curve>" or "... is not a valid point of <curve>" (KEY_EXCHANGE_FAILED).
    static common::util::EvpPkeyPtr checkEcPoint(std::span<const std::uint8_t> point, std::string_view curveName,
                                                 std::string_view peer);
};

}  // namespace common::ssh::kex
