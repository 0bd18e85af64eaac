#pragma once
// Finite-field Diffie-Hellman on BIGNUM arithmetic (constant-time modular exponentiation), shared
// by the fixed-group and group-exchange exchanges of either role. Stateless; any thread may call it.
#include <cstdint>
#include <span>
#include <vector>

#include "common/util/BigInteger.h"

namespace common::ssh::kex {

class DiffieHellmanArithmetic {
public:
    DiffieHellmanArithmetic() = delete;

    // The private-exponent length we use for a prime of `primeBits`: twice the strength the
    // prime gives (NIST SP 800-57), so an 8192-bit exchange stays fast without weakening it.
    static int privateExponentBits(int primeBits);

    // x drawn uniformly from 1 to 2^bits - 1 with the process-wide secure random source.
    static common::util::BigInteger randomExponent(int bits);

    // g^x mod p.
    static common::util::BigInteger publicValue(const common::util::BigInteger& g, const common::util::BigInteger& x,
                                                const common::util::BigInteger& p);
};

}  // namespace common::ssh::kex
