#pragma once
// Arithmetic in Z_q[X]/(X^256 + 1) for the ML-DSA modulus. Coefficients are kept canonical in
// [0, q) between operations; reductions use masks, not branches, since they handle secrets.
#include <array>
#include <cstdint>

namespace common::mldsa {

constexpr std::int32_t Q = 8380417;
constexpr int N = 256;
constexpr int D = 13;  // bits dropped from t

using Poly = std::array<std::int32_t, N>;

// a + b and a - b of canonical values, canonical again.
inline std::int32_t addModQ(std::int32_t a, std::int32_t b) noexcept {
    std::int32_t s = a + b - Q;
    return s + ((s >> 31) & Q);
}
inline std::int32_t subModQ(std::int32_t a, std::int32_t b) noexcept {
    std::int32_t s = a - b;
    return s + ((s >> 31) & Q);
}
inline std::int32_t mulModQ(std::int32_t a, std::int32_t b) noexcept {
    return static_cast<std::int32_t>(static_cast<std::uint64_t>(static_cast<std::uint32_t>(a)) *
                                     static_cast<std::uint32_t>(b) % Q);
}
// A value in (-q, q) made canonical.
inline std::int32_t fromSigned(std::int32_t a) noexcept {
    return a + ((a >> 31) & Q);
}
// The representative in [-(q-1)/2, (q-1)/2] of a canonical value.
inline std::int32_t centered(std::int32_t a) noexcept {
    return a - (((((Q - 1) / 2) - a) >> 31) & Q);
}

void ntt(Poly& w) noexcept;
void inverseNtt(Poly& w) noexcept;
// Coefficient-wise product of two polynomials in the transform domain.
void pointwiseMultiply(Poly& out, const Poly& a, const Poly& b) noexcept;
void pointwiseMultiplyAdd(Poly& acc, const Poly& a, const Poly& b) noexcept;

}  // namespace common::mldsa
