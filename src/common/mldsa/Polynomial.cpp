/*
 * Multiplies polynomials modulo X^256 + 1 by moving them into a transform domain where products
 * are coefficient-wise. ntt and inverseNtt share one table of roots built at compile time, which
 * the first reads upwards and the second downwards. Inputs must be canonical in [0, q), and each
 * butterfly keeps them so.
 */
#include "common/mldsa/Polynomial.h"

namespace common::mldsa {

namespace {

constexpr std::int32_t ROOT_OF_UNITY = 1753;      // a primitive 512th root of unity mod q
constexpr std::int32_t INVERSE_OF_256 = 8347681;  // 256^-1 mod q

constexpr std::int32_t powMod(std::int64_t base, unsigned exponent) {
    std::int64_t result = 1;
    for (base %= Q; exponent != 0; exponent >>= 1) {
        if (exponent & 1) result = result * base % Q;
        base = base * base % Q;
    }
    return static_cast<std::int32_t>(result);
}

constexpr unsigned bitReverse8(unsigned k) {
    unsigned r = 0;
    for (int i = 0; i < 8; ++i)
        r |= ((k >> i) & 1) << (7 - i);
    return r;
}

// zeta^BitRev8(k), the order in which the butterflies consume them.
constexpr std::array<std::int32_t, N> ZETAS = [] {
    std::array<std::int32_t, N> zetas{};
    for (unsigned k = 0; k < N; ++k)
        zetas[k] = powMod(ROOT_OF_UNITY, bitReverse8(k));
    return zetas;
}();

}  // namespace

void ntt(Poly& w) noexcept {
    int m = 0;
    for (int len = 128; len >= 1; len /= 2) {
        for (int start = 0; start < N; start += 2 * len) {
            // Entry 0 is skipped: the eight layers use 1 + 2 + ... + 128 = 255 roots, entries 1 to
            // 255.
            const std::int32_t z = ZETAS[++m];
            for (int j = start; j < start + len; ++j) {
                const std::int32_t t = mulModQ(z, w[j + len]);
                w[j + len] = subModQ(w[j], t);
                w[j] = addModQ(w[j], t);
            }
        }
    }
}

void inverseNtt(Poly& w) noexcept {
    int m = N;
    for (int len = 1; len < N; len *= 2) {
        for (int start = 0; start < N; start += 2 * len) {
            // Read backwards, the negative of each entry is the inverse of the root ntt used for
            // this block.
            const std::int32_t z = Q - ZETAS[--m];
            for (int j = start; j < start + len; ++j) {
                const std::int32_t t = w[j];
                w[j] = addModQ(t, w[j + len]);
                w[j + len] = mulModQ(z, subModQ(t, w[j + len]));
            }
        }
    }
    // Each of the eight layers leaves the values doubled, a factor of 256 that is removed here.
    for (std::int32_t& c : w)
        c = mulModQ(c, INVERSE_OF_256);
}

void pointwiseMultiply(Poly& out, const Poly& a, const Poly& b) noexcept {
    for (int i = 0; i < N; ++i)
        out[i] = mulModQ(a[i], b[i]);
}

void pointwiseMultiplyAdd(Poly& acc, const Poly& a, const Poly& b) noexcept {
    for (int i = 0; i < N; ++i)
        acc[i] = addModQ(acc[i], mulModQ(a[i], b[i]));
}

}  // namespace common::mldsa
