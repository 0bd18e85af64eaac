#pragma once
// The exchange hash H of each key-exchange family, fed into a digest the caller chose. The
// inputs every family shares come first (V_C, V_S, I_C, I_S, K_S); what follows differs:
//   classic Diffie-Hellman (RFC 4253 section 8):  mpint e, mpint f, mpint K
//   point exchanges (RFC 5656 section 4, 8731):   string Q_C, string Q_S, mpint K
//   group exchange (RFC 4419 section 3):          uint32 min, n, max, mpint p, g, e, f, mpint K
//   RSA (RFC 4432 section 4):                     string K_T, string encrypted K, mpint K
// K is always passed as its mpint body (see Mpint), so it is framed with a plain length prefix.
// Stateless; any thread may call it. The digest is left empty and reusable.
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "common/ssh/components/Digest.h"
#include "common/util/BigInteger.h"

namespace common::ssh::kex {

class ExchangeHash {
public:
    // What both sides put first. The views must stay valid for the call only.
    struct Inputs {
        std::string_view clientIdentification;
        std::string_view serverIdentification;
        std::span<const std::uint8_t> clientKexInit;
        std::span<const std::uint8_t> serverKexInit;
        std::span<const std::uint8_t> hostKey;
    };

    ExchangeHash() = delete;

    static std::vector<std::uint8_t> classic(common::ssh::components::Digest& digest, const Inputs& inputs,
                                             const common::util::BigInteger& e, const common::util::BigInteger& f,
                                             std::span<const std::uint8_t> secretMpintBody);

    static std::vector<std::uint8_t> publicValues(common::ssh::components::Digest& digest, const Inputs& inputs,
                                                  std::span<const std::uint8_t> clientPublic,
                                                  std::span<const std::uint8_t> serverPublic,
                                                  std::span<const std::uint8_t> secretMpintBody);

    static std::vector<std::uint8_t> groupExchange(common::ssh::components::Digest& digest, const Inputs& inputs,
                                                   std::uint32_t min, std::uint32_t n, std::uint32_t max,
                                                   const common::util::BigInteger& p, const common::util::BigInteger& g,
                                                   const common::util::BigInteger& e, const common::util::BigInteger& f,
                                                   std::span<const std::uint8_t> secretMpintBody);

    static std::vector<std::uint8_t> rsa(common::ssh::components::Digest& digest, const Inputs& inputs,
                                         std::span<const std::uint8_t> transientKey,
                                         std::span<const std::uint8_t> encryptedSecret,
                                         std::span<const std::uint8_t> secretMpintBody);
};

}  // namespace common::ssh::kex
