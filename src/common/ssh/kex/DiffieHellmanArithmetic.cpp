#include "common/ssh/kex/DiffieHellmanArithmetic.h"

#include <openssl/crypto.h>

#include "common/ssh/components/jce/JCEComponentManager.h"
#include "platform/Errors.h"

namespace common::ssh::kex {

using common::util::BigInteger;

int DiffieHellmanArithmetic::privateExponentBits(int primeBits) {
    if (primeBits <= 1024) return 160;
    if (primeBits <= 2048) return 224;
    if (primeBits <= 3072) return 256;
    if (primeBits <= 4096) return 304;
    if (primeBits <= 6144) return 352;
    return 400;
}

BigInteger DiffieHellmanArithmetic::randomExponent(int bits) {
    if (bits <= 0) throw platform::IllegalArgumentException("The exponent length must be positive");
    const std::size_t bytes = (static_cast<std::size_t>(bits) + 7) / 8;
    std::vector<std::uint8_t> buffer(bytes);
    for (;;) {
        common::ssh::components::jce::JCEComponentManager::getSecureRandom().nextBytes(buffer);
        const int spare = static_cast<int>(bytes * 8) - bits;
        buffer[0] &= static_cast<std::uint8_t>(0xFF >> spare);
        BigInteger x = BigInteger::fromMagnitude(buffer);
        OPENSSL_cleanse(buffer.data(), buffer.size());
        if (!x.isZero()) return x;
    }
}

BigInteger DiffieHellmanArithmetic::publicValue(const BigInteger& g, const BigInteger& x, const BigInteger& p) {
    return g.modPow(x, p);
}

}  // namespace common::ssh::kex
