#pragma once
// The message numbers of the key-exchange methods (30 to 49 belong to the method, RFC 4250
// §4.1.2): the same numbers mean different messages in each family, which the exchange in use
// decides. Both roles' exchange bases take these as their own members.
#include <cstdint>

namespace common::ssh::kex {

struct KeyExchangeMessages {
    static constexpr int SSH_MSG_KEX_FIRST = 30;
    static constexpr int SSH_MSG_KEX_LAST = 49;
    // Diffie-Hellman (RFC 4253 §8) and ECDH / curve25519 (RFC 5656 §4, RFC 8731).
    static constexpr std::uint8_t SSH_MSG_KEXDH_INIT = 30;
    static constexpr std::uint8_t SSH_MSG_KEXDH_REPLY = 31;
    static constexpr std::uint8_t SSH_MSG_KEX_ECDH_INIT = 30;
    static constexpr std::uint8_t SSH_MSG_KEX_ECDH_REPLY = 31;
    // RSA (RFC 4432).
    static constexpr std::uint8_t SSH_MSG_KEXRSA_PUBKEY = 30;
    static constexpr std::uint8_t SSH_MSG_KEXRSA_SECRET = 31;
    static constexpr std::uint8_t SSH_MSG_KEXRSA_DONE = 32;
    // Group exchange (RFC 4419).
    static constexpr std::uint8_t SSH_MSG_KEX_DH_GEX_REQUEST_OLD = 30;
    static constexpr std::uint8_t SSH_MSG_KEX_DH_GEX_GROUP = 31;
    static constexpr std::uint8_t SSH_MSG_KEX_DH_GEX_INIT = 32;
    static constexpr std::uint8_t SSH_MSG_KEX_DH_GEX_REPLY = 33;
    static constexpr std::uint8_t SSH_MSG_KEX_DH_GEX_REQUEST = 34;
};

}  // namespace common::ssh::kex
