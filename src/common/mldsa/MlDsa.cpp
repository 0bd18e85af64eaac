/*
 * Generates ML-DSA keys, signs and verifies, using Shake for hashing and the transform in
 * Polynomial.cpp for ring products. The private key constructor stretches the seed into rho,
 * rhoPrime and key, samples the secret vectors and stores them already transformed beside the
 * matrix, so signing only reads them. signWith draws a mask, derives a challenge from the rounded
 * commitment and starts again with a new mask until the size checks pass. verify rebuilds that
 * commitment from z, the hint and the public key, and compares challenge hashes.
 */
#include "common/mldsa/MlDsa.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <initializer_list>

#include "common/mldsa/Keccak.h"
#include "common/mldsa/Polynomial.h"
#include "platform/Errors.h"

namespace common::mldsa {

namespace {

constexpr int MAX_K = 8;
constexpr int MAX_L = 7;
constexpr std::size_t RHO_BYTES = 32;
constexpr std::size_t RHO_PRIME_BYTES = 64;
constexpr std::size_t KEY_BYTES = 32;
constexpr std::size_t TR_BYTES = 64;
constexpr std::size_t MU_BYTES = 64;
constexpr std::size_t RND_BYTES = 32;
constexpr int T1_BITS = 10;  // bitlen(q - 1) - d

// The byte sizes follow from the other fields: a signature is cTildeBytes + 32 * zBits * l + omega
// + k, a public key 32 + 320 * k. For ML-DSA-44 that is 32 + 2304 + 84 = 2420 and 32 + 1280 =
// 1312. beta is tau * eta, the most a coefficient of challenge times secret can reach.
struct Params {
    int k;
    int l;
    int tau;
    std::int32_t beta;
    int omega;
    std::int32_t gamma1;
    int zBits;  // bitlen(2 * gamma1 - 1)
    std::int32_t gamma2;
    int w1Bits;  // bitlen((q - 1) / (2 * gamma2) - 1)
    std::size_t cTildeBytes;
    std::size_t publicKeyBytes;
    std::size_t signatureBytes;
};

// Both sets use eta = 2.
constexpr Params ML_DSA_44_PARAMS{4, 4, 39, 78, 80, 1 << 17, 18, (Q - 1) / 88, 6, 32, 1312, 2420};
constexpr Params ML_DSA_87_PARAMS{8, 7, 60, 120, 75, 1 << 19, 20, (Q - 1) / 32, 4, 64, 2592, 4627};

const Params& paramsOf(ParameterSet set) noexcept {
    return set == ParameterSet::ML_DSA_44 ? ML_DSA_44_PARAMS : ML_DSA_87_PARAMS;
}

using PolyVecK = std::array<Poly, MAX_K>;
using PolyVecL = std::array<Poly, MAX_L>;
using Matrix = std::array<Poly, MAX_K * MAX_L>;  // row-major, k rows of l entries
using Hint = std::array<std::array<std::uint8_t, N>, MAX_K>;

// OPENSSL_cleanse is not optimised away as a plain memset may be. It clears sizeof(value) bytes,
// so T must hold its data inline: a std::array works, a std::vector would lose its pointers and
// keep its contents.
template <typename T>
void wipe(T& value) noexcept {
    OPENSSL_cleanse(&value, sizeof(value));
}

// RAND_bytes returns 1 on success; any other result throws, so no caller goes on with an unfilled
// buffer.
void randomBytes(std::span<std::uint8_t> out) {
    if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1)
        throw platform::IllegalStateException("RAND_bytes failed to produce random bytes");
}

// ---- bit packing, least significant bit first ----

void packBits(const std::array<std::uint32_t, N>& values, int bits, std::uint8_t* out) noexcept {
    // At most 7 leftover bits meet one value of up to 20 bits, so 64 bits are ample. 256 values of
    // b bits fill exactly 32 * b bytes, leaving nothing to flush. Values must already fit their
    // width: nothing masks them, and extra bits would spill into the next value.
    std::uint64_t acc = 0;
    int accBits = 0;
    for (std::uint32_t v : values) {
        acc |= static_cast<std::uint64_t>(v) << accBits;
        accBits += bits;
        while (accBits >= 8) {
            *out++ = static_cast<std::uint8_t>(acc);
            acc >>= 8;
            accBits -= 8;
        }
    }
}

void unpackBits(const std::uint8_t* in, int bits, std::array<std::uint32_t, N>& values) noexcept {
    const std::uint64_t mask = (std::uint64_t{1} << bits) - 1;
    std::uint64_t acc = 0;
    int accBits = 0;
    for (std::uint32_t& v : values) {
        while (accBits < bits) {
            acc |= static_cast<std::uint64_t>(*in++) << accBits;
            accBits += 8;
        }
        v = static_cast<std::uint32_t>(acc & mask);
        acc >>= bits;
        accBits -= bits;
    }
}

// Coefficients in [-(gamma1 - 1), gamma1], stored as gamma1 - c.
void packGamma1(const Poly& p, const Params& params, std::uint8_t* out) noexcept {
    std::array<std::uint32_t, N> values;
    // With gamma1 = 2^17, c = 2^17 is stored as 0 and c = -(2^17 - 1) as 2^18 - 1, so the whole
    // range fits 18 bits.
    for (int i = 0; i < N; ++i)
        values[i] = static_cast<std::uint32_t>(params.gamma1 - centered(p[i]));
    packBits(values, params.zBits, out);
    wipe(values);
}

void unpackGamma1(const std::uint8_t* in, const Params& params, Poly& p) noexcept {
    std::array<std::uint32_t, N> values;
    unpackBits(in, params.zBits, values);
    for (int i = 0; i < N; ++i)
        p[i] = fromSigned(params.gamma1 - static_cast<std::int32_t>(values[i]));
    wipe(values);
}

// ---- hashing and sampling ----

std::array<std::uint8_t, 64> hash64(std::initializer_list<std::span<const std::uint8_t>> parts) {
    // The parts run together with no separators, so a variable-length part in the middle needs its
    // length absorbed ahead of it, as messageRepresentative does for the context.
    Shake h(Shake::Variant::SHAKE256);
    for (auto part : parts)
        h.absorb(part);
    std::array<std::uint8_t, 64> out;
    h.squeeze(out);
    return out;
}

// Uniform polynomial in the transform domain, by rejection from SHAKE128(rho || s || r).
void rejNttPoly(std::span<const std::uint8_t> rho, int s, int r, Poly& a) {
    Shake g(Shake::Variant::SHAKE128);
    // The column goes before the row; swapping the bytes would produce a different matrix and
    // incompatible keys.
    const std::array<std::uint8_t, 2> index{static_cast<std::uint8_t>(s), static_cast<std::uint8_t>(r)};
    g.absorb(rho);
    g.absorb(index);
    std::array<std::uint8_t, 168> block;  // one SHAKE128 block: 56 candidates
    int j = 0;
    while (j < N) {
        g.squeeze(block);
        for (std::size_t i = 0; i + 3 <= block.size() && j < N; i += 3) {
            // Dropping the top bit leaves 23-bit candidates. Those of q or more are discarded,
            // since reducing them would make small values more likely.
            const std::int32_t z = block[i] | (block[i + 1] << 8) | ((block[i + 2] & 0x7f) << 16);
            if (z < Q) a[j++] = z;
        }
    }
}

void expandA(std::span<const std::uint8_t> rho, const Params& params, Matrix& a) {
    for (int r = 0; r < params.k; ++r)
        for (int s = 0; s < params.l; ++s)
            rejNttPoly(rho, s, r, a[r * params.l + s]);
}

// Coefficients in [-2, 2] by rejection from SHAKE256(rho' || index), two candidates per byte.
void rejBoundedPoly(std::span<const std::uint8_t> rhoPrime, int index, Poly& a) {
    Shake h(Shake::Variant::SHAKE256);
    const std::array<std::uint8_t, 2> indexBytes{static_cast<std::uint8_t>(index),
                                                 static_cast<std::uint8_t>(index >> 8)};
    h.absorb(rhoPrime);
    h.absorb(indexBytes);
    std::array<std::uint8_t, 136> block;
    int j = 0;
    while (j < N) {
        h.squeeze(block);
        for (std::size_t i = 0; i < block.size() && j < N; ++i) {
            const std::int32_t z0 = block[i] & 15;
            const std::int32_t z1 = block[i] >> 4;
            // 15 is thrown away because 0 to 14 split evenly: each of the five results comes from
            // three nibbles, as 2, 7 and 12 all give 0. The second nibble checks j again because
            // the first may have filled the last slot.
            if (z0 < 15) a[j++] = fromSigned(2 - z0 % 5);
            if (z1 < 15 && j < N) a[j++] = fromSigned(2 - z1 % 5);
        }
    }
    wipe(block);
}

void expandMask(std::span<const std::uint8_t> rhoPrime, std::uint32_t kappa, const Params& params, PolyVecL& y) {
    std::array<std::uint8_t, 32 * 20> buffer;
    const std::size_t bytes = static_cast<std::size_t>(32 * params.zBits);
    for (int r = 0; r < params.l; ++r) {
        // Each polynomial has its own counter, so signWith must advance kappa by l per attempt:
        // with l = 7 the attempts use 0 to 6, then 7 to 13. Reusing the counters would reproduce
        // the mask just rejected, and the loop would never end.
        const std::uint32_t counter = kappa + static_cast<std::uint32_t>(r);
        const std::array<std::uint8_t, 2> counterBytes{static_cast<std::uint8_t>(counter),
                                                       static_cast<std::uint8_t>(counter >> 8)};
        Shake h(Shake::Variant::SHAKE256);
        h.absorb(rhoPrime);
        h.absorb(counterBytes);
        h.squeeze(std::span(buffer).first(bytes));
        unpackGamma1(buffer.data(), params, y[r]);
    }
    wipe(buffer);
}

// The challenge: tau coefficients of +-1, the rest zero.
void sampleInBall(std::span<const std::uint8_t> cTilde, const Params& params, Poly& c) {
    Shake h(Shake::Variant::SHAKE256);
    h.absorb(cTilde);
    std::array<std::uint8_t, 8> signBytes;
    h.squeeze(signBytes);
    // The first eight bytes give 64 sign bits, used lowest first and enough for a tau of 60.
    // Positions come from later bytes of the same stream.
    std::uint64_t signs = 0;
    for (int i = 7; i >= 0; --i)
        signs = (signs << 8) | signBytes[i];
    c.fill(0);
    for (int i = N - params.tau; i < N; ++i) {
        std::uint8_t j;
        do
            h.squeeze(std::span(&j, 1));
        while (j > i);
        // c[i] is still zero here, so moving c[j] into it and putting a new +-1 at j adds exactly
        // one nonzero coefficient per round, even if j equals i or was already taken. For tau =
        // 39, i runs from 217 to 255.
        c[i] = c[j];
        c[j] = (signs & 1) ? Q - 1 : 1;
        signs >>= 1;
    }
}

// ---- rounding ----

struct Decomposed {
    std::int32_t high;
    std::int32_t low;  // in (-gamma2, gamma2], or -gamma2 at the wrap-around
};

// With gamma2 fixed at compile time the divisions become multiplications, whose timing does not
// depend on the (secret) value divided.
template <std::int32_t GAMMA2>
Decomposed decomposeWith(std::int32_t r) noexcept {
    constexpr std::int32_t alpha = 2 * GAMMA2;
    std::int32_t r0 = r % alpha;
    // The shift gives all ones exactly when r0 exceeds GAMMA2. With GAMMA2 = 95232, a remainder of
    // 100000 becomes 100000 - 190464 = -90464.
    r0 -= ((GAMMA2 - r0) >> 31) & alpha;
    std::int32_t r1 = (r - r0) / alpha;
    // r - r0 = q - 1 would give the one high part past the last; fold it onto zero.
    const std::int32_t diff = r1 - (Q - 1) / alpha;
    // diff | -diff is negative for every nonzero diff, so atTop is -1 at the top and 0 elsewhere.
    // For GAMMA2 = 95232 and r = q - 1, r0 is 0 and r1 is 44; the next two lines make that high 0
    // and low -1, which is still q - 1 modulo q.
    const std::int32_t atTop = ~((diff | -diff) >> 31);
    r1 &= ~atTop;
    r0 += atTop;
    return {r1, r0};
}

Decomposed decompose(std::int32_t r, std::int32_t gamma2) noexcept {
    return gamma2 == ML_DSA_44_PARAMS.gamma2 ? decomposeWith<ML_DSA_44_PARAMS.gamma2>(r)
                                             : decomposeWith<ML_DSA_87_PARAMS.gamma2>(r);
}

std::int32_t highBits(std::int32_t r, std::int32_t gamma2) noexcept {
    return decompose(r, gamma2).high;
}

std::int32_t useHint(bool hint, std::int32_t r, std::int32_t gamma2) {
    const std::int32_t m = (Q - 1) / (2 * gamma2);
    const Decomposed d = decompose(r, gamma2);
    if (!hint) return d.high;
    // A hint means the high part is one step off, and the sign of the low part tells which way.
    // Steps wrap modulo m: with m = 44, 43 goes up to 0 and 0 goes down to 43.
    return d.low > 0 ? (d.high + 1) % m : (d.high - 1 + m) % m;
}

std::int32_t absValue(std::int32_t x) noexcept {
    const std::int32_t sign = x >> 31;
    return (x ^ sign) - sign;
}

// Whether any coefficient's centered absolute value reaches the bound, without branching per value.
bool normAtLeast(const Poly& p, std::int32_t bound) noexcept {
    std::int32_t over = 0;
    // bound - 1 - |c| is negative exactly when |c| >= bound, and the shift turns that into all
    // ones. The loop has no early exit, so its length does not show where a large coefficient
    // sits.
    for (std::int32_t c : p)
        over |= (bound - 1 - absValue(centered(c))) >> 31;
    return over != 0;
}

void w1Encode(const PolyVecK& w1, const Params& params, std::uint8_t* out) noexcept {
    std::array<std::uint32_t, N> values;
    for (int i = 0; i < params.k; ++i) {
        std::copy(w1[i].begin(), w1[i].end(), values.begin());
        packBits(values, params.w1Bits, out + static_cast<std::size_t>(32 * params.w1Bits * i));
    }
    wipe(values);
}

std::array<std::uint8_t, 64> challengeHash(std::span<const std::uint8_t> mu, const PolyVecK& w1, const Params& params) {
    std::array<std::uint8_t, 32 * 6 * MAX_K> encoded;
    const std::size_t size = static_cast<std::size_t>(32 * params.w1Bits * params.k);
    w1Encode(w1, params, encoded.data());
    Shake h(Shake::Variant::SHAKE256);
    h.absorb(mu);
    h.absorb(std::span(encoded).first(size));
    // Only the first cTildeBytes get filled, 32 of 64 for ML-DSA-44, so callers must cut the
    // result to that length.
    std::array<std::uint8_t, 64> cTilde{};
    h.squeeze(std::span(cTilde).first(params.cTildeBytes));
    wipe(encoded);
    return cTilde;
}

// H(tr || M') with M' = 0 || len(ctx) || ctx || message, absorbed in place.
std::array<std::uint8_t, MU_BYTES> messageRepresentative(std::span<const std::uint8_t> tr,
                                                         std::span<const std::uint8_t> context,
                                                         std::span<const std::uint8_t> message) {
    // The length has a single byte, so a context above 255 bytes would be recorded wrongly. The
    // callers of signWith, and verify, run checkContext first.
    const std::array<std::uint8_t, 2> prefix{0, static_cast<std::uint8_t>(context.size())};
    return hash64({tr, prefix, context, message});
}

void checkContext(std::span<const std::uint8_t> context) {
    if (context.size() > 255) throw MlDsaException("ML-DSA context is longer than 255 bytes");
}

// ---- signature encoding ----

void hintBitPack(const Hint& h, const Params& params, std::uint8_t* out) noexcept {
    // Unused positions must be zero, or hintBitUnpack refuses the signature.
    std::fill(out, out + params.omega + params.k, 0);
    int index = 0;
    for (int i = 0; i < params.k; ++i) {
        // No more than omega hints may be set in total, which signWith checks beforehand; more
        // would run into the counts. Positions 3 and 7 in polynomial 0 and 5 in polynomial 1 give
        // the bytes 3, 7, 5 and the counts 2, 3.
        for (int j = 0; j < N; ++j)
            if (h[i][j]) out[index++] = static_cast<std::uint8_t>(j);
        out[params.omega + i] = static_cast<std::uint8_t>(index);
    }
}

// Accepts exactly one encoding per hint: positions strictly increasing within each polynomial,
// running counts non-decreasing and at most omega, every unused position zero. Anything looser
// would let a valid signature be altered and still verify.
bool hintBitUnpack(const std::uint8_t* in, const Params& params, Hint& h) noexcept {
    for (int i = 0; i < params.k; ++i)
        h[i].fill(0);
    int index = 0;
    for (int i = 0; i < params.k; ++i) {
        const int end = in[params.omega + i];
        if (end < index || end > params.omega) return false;
        const int first = index;
        while (index < end) {
            // The first position of a polynomial is exempt, because the byte before it belongs to
            // the previous polynomial. A position is one byte, so it cannot exceed the last index,
            // 255.
            if (index > first && in[index - 1] >= in[index]) return false;
            h[i][in[index]] = 1;
            ++index;
        }
    }
    for (int i = index; i < params.omega; ++i)
        if (in[i] != 0) return false;
    return true;
}

}  // namespace

// Everything signing needs from the seed, computed once by the MlDsaPrivateKey constructor.
// Members ending in Hat are in the transform domain. The key holds this through a pointer, so
// moving a key does not duplicate these secrets in memory.
struct ExpandedPrivateKey {
    std::array<std::uint8_t, RHO_BYTES> rho{};
    std::array<std::uint8_t, KEY_BYTES> key{};
    std::array<std::uint8_t, TR_BYTES> tr{};
    PolyVecL s1Hat{};
    PolyVecK s2Hat{};
    PolyVecK t0Hat{};
    Matrix aHat{};  // public, but kept so that signing need not expand it each time

    ExpandedPrivateKey() = default;
    ExpandedPrivateKey(const ExpandedPrivateKey&) = default;
    ~ExpandedPrivateKey() {
        wipe(key);
        wipe(s1Hat);
        wipe(s2Hat);
        wipe(t0Hat);
    }
};

std::size_t publicKeyBytes(ParameterSet set) {
    return paramsOf(set).publicKeyBytes;
}
std::size_t signatureBytes(ParameterSet set) {
    return paramsOf(set).signatureBytes;
}

// ---- public key ----

MlDsaPublicKey MlDsaPublicKey::decode(ParameterSet set, std::span<const std::uint8_t> encoded) {
    // Length is the only thing to check: every 10-bit pattern is a usable t1 coefficient.
    if (encoded.size() != publicKeyBytes(set)) throw MlDsaException("ML-DSA public key has the wrong length");
    return MlDsaPublicKey(set, {encoded.begin(), encoded.end()});
}

// Computes A*z - c*t1*2^d, corrects its high parts with the hint, and checks that hashing them
// with mu gives back the challenge in the signature. The checks on the signature's form come
// first, so a malformed one costs no matrix expansion.
bool MlDsaPublicKey::verify(std::span<const std::uint8_t> message, std::span<const std::uint8_t> context,
                            std::span<const std::uint8_t> signature) const {
    checkContext(context);
    const Params& params = paramsOf(set_);
    if (signature.size() != params.signatureBytes) return false;

    struct Workspace {
        Matrix aHat;
        PolyVecL z;
        Hint h;
        PolyVecK w1;
        Poly c;
        Poly t1Hat;
        Poly acc;
    };
    const auto ws = std::make_unique<Workspace>();

    const std::uint8_t* in = signature.data();
    const std::span<const std::uint8_t> cTilde(in, params.cTildeBytes);
    in += params.cTildeBytes;
    for (int j = 0; j < params.l; ++j) {
        unpackGamma1(in, params, ws->z[j]);
        if (normAtLeast(ws->z[j], params.gamma1 - params.beta)) return false;
        in += 32 * params.zBits;
    }
    if (!hintBitUnpack(in, params, ws->h)) return false;

    const std::span<const std::uint8_t> rho(encoded_.data(), RHO_BYTES);
    expandA(rho, params, ws->aHat);
    const auto tr = hash64({encoded_});
    const auto mu = messageRepresentative(tr, context, message);
    sampleInBall(cTilde, params, ws->c);
    ntt(ws->c);
    // The transform overwrites z, so the norm check has to come before it; transformed
    // coefficients say nothing about size.
    for (int j = 0; j < params.l; ++j)
        ntt(ws->z[j]);

    std::array<std::uint32_t, N> t1;
    for (int i = 0; i < params.k; ++i) {
        ws->acc.fill(0);
        for (int j = 0; j < params.l; ++j)
            pointwiseMultiplyAdd(ws->acc, ws->aHat[i * params.l + j], ws->z[j]);
        unpackBits(encoded_.data() + RHO_BYTES + static_cast<std::size_t>(32 * T1_BITS * i), T1_BITS, t1);
        // t1 is at most 1023, and 1023 * 2^13 = 8380416 = q - 1, so the shifted value is already
        // canonical.
        for (int n = 0; n < N; ++n)
            ws->t1Hat[n] = static_cast<std::int32_t>(t1[n] << D);
        ntt(ws->t1Hat);
        for (int n = 0; n < N; ++n)
            ws->acc[n] = subModQ(ws->acc[n], mulModQ(ws->c[n], ws->t1Hat[n]));
        inverseNtt(ws->acc);
        for (int n = 0; n < N; ++n)
            ws->w1[i][n] = useHint(ws->h[i][n] != 0, ws->acc[n], params.gamma2);
    }
    const auto expected = challengeHash(mu, ws->w1, params);
    return CRYPTO_memcmp(expected.data(), cTilde.data(), params.cTildeBytes) == 0;
}

// ---- private key ----

MlDsaPrivateKey::MlDsaPrivateKey(ParameterSet set, std::span<const std::uint8_t> seed)
    : set_(set), publicKey_(set, {}), expanded_(std::make_unique<ExpandedPrivateKey>()) {
    const Params& params = paramsOf(set);
    // The copy is not bounded by seed_, so the seed must be exactly SEED_BYTES long; fromSeed
    // checks this.
    std::copy(seed.begin(), seed.end(), seed_.begin());
    ExpandedPrivateKey& ex = *expanded_;

    std::array<std::uint8_t, RHO_BYTES + RHO_PRIME_BYTES + KEY_BYTES> expandedSeed;
    {
        Shake h(Shake::Variant::SHAKE256);
        const std::array<std::uint8_t, 2> dimensions{static_cast<std::uint8_t>(params.k),
                                                     static_cast<std::uint8_t>(params.l)};
        h.absorb(seed_);
        h.absorb(dimensions);
        h.squeeze(expandedSeed);
    }
    std::copy_n(expandedSeed.begin(), RHO_BYTES, ex.rho.begin());
    const std::span<const std::uint8_t> rhoPrime(expandedSeed.data() + RHO_BYTES, RHO_PRIME_BYTES);
    std::copy_n(expandedSeed.begin() + RHO_BYTES + RHO_PRIME_BYTES, KEY_BYTES, ex.key.begin());

    expandA(ex.rho, params, ex.aHat);
    for (int j = 0; j < params.l; ++j) {
        rejBoundedPoly(rhoPrime, j, ex.s1Hat[j]);
        ntt(ex.s1Hat[j]);
    }

    std::vector<std::uint8_t> encoded(params.publicKeyBytes);
    std::copy(ex.rho.begin(), ex.rho.end(), encoded.begin());
    Poly t;
    std::array<std::uint32_t, N> t1;
    for (int i = 0; i < params.k; ++i) {
        Poly& s2 = ex.s2Hat[i];
        // s2 takes the indices after those of s1: with l = 7 and k = 8, s1 uses 0 to 6 and s2 uses
        // 7 to 14, so no two polynomials share a stream.
        rejBoundedPoly(rhoPrime, params.l + i, s2);
        t.fill(0);
        for (int j = 0; j < params.l; ++j)
            pointwiseMultiplyAdd(t, ex.aHat[i * params.l + j], ex.s1Hat[j]);
        inverseNtt(t);
        Poly& t0 = ex.t0Hat[i];
        for (int n = 0; n < N; ++n) {
            // Power2Round: t = t1 * 2^d + t0 with t0 in (-2^(d-1), 2^(d-1)].
            const std::int32_t r = addModQ(t[n], s2[n]);
            // For r = 5000 the low 13 bits exceed 4096, so r0 becomes 5000 - 8192 = -3192 and t1
            // is 8192 >> 13 = 1. The largest r, q - 1, gives t1 = 1023, which just fits T1_BITS.
            std::int32_t r0 = r & ((1 << D) - 1);
            r0 -= (((1 << (D - 1)) - r0) >> 31) & (1 << D);
            t1[n] = static_cast<std::uint32_t>((r - r0) >> D);
            t0[n] = fromSigned(r0);
        }
        // This must follow the loop above, which adds s2 as plain coefficients.
        ntt(s2);
        ntt(t0);
        packBits(t1, T1_BITS, encoded.data() + RHO_BYTES + static_cast<std::size_t>(32 * T1_BITS * i));
    }
    wipe(t);
    wipe(expandedSeed);
    // Hash first: the next line moves encoded away.
    ex.tr = hash64({encoded});
    publicKey_ = MlDsaPublicKey(set, std::move(encoded));
}

MlDsaPrivateKey MlDsaPrivateKey::fromSeed(ParameterSet set, std::span<const std::uint8_t> seed) {
    if (seed.size() != SEED_BYTES) throw MlDsaException("ML-DSA seed has the wrong length");
    return MlDsaPrivateKey(set, seed);
}

MlDsaPrivateKey MlDsaPrivateKey::generate(ParameterSet set) {
    std::array<std::uint8_t, SEED_BYTES> seed;
    randomBytes(seed);
    MlDsaPrivateKey key(set, seed);
    wipe(seed);
    return key;
}

// Copying a moved-from key gives another one with a null expanded_, and signWith throws for both.
MlDsaPrivateKey::MlDsaPrivateKey(const MlDsaPrivateKey& other)
    : set_(other.set_),
      seed_(other.seed_),
      publicKey_(other.publicKey_),
      expanded_(other.expanded_ ? std::make_unique<ExpandedPrivateKey>(*other.expanded_) : nullptr) {}

MlDsaPrivateKey& MlDsaPrivateKey::operator=(const MlDsaPrivateKey& other) {
    // The copy is complete before anything here changes, so a failed allocation leaves this key as
    // it was.
    if (this != &other) *this = MlDsaPrivateKey(other);
    return *this;
}

MlDsaPrivateKey::MlDsaPrivateKey(MlDsaPrivateKey&& other) noexcept
    : set_(other.set_),
      seed_(other.seed_),
      publicKey_(std::move(other.publicKey_)),
      expanded_(std::move(other.expanded_)) {
    // Moving a std::array copies it, so the source's seed has to be wiped explicitly.
    wipe(other.seed_);
}

MlDsaPrivateKey& MlDsaPrivateKey::operator=(MlDsaPrivateKey&& other) noexcept {
    // Without this test a self-move would wipe the key's own seed.
    if (this != &other) {
        set_ = other.set_;
        seed_ = other.seed_;
        wipe(other.seed_);
        publicKey_ = std::move(other.publicKey_);
        // Replacing the pointer destroys the old ExpandedPrivateKey, whose destructor wipes it.
        expanded_ = std::move(other.expanded_);
    }
    return *this;
}

MlDsaPrivateKey::~MlDsaPrivateKey() {
    wipe(seed_);
}

std::vector<std::uint8_t> MlDsaPrivateKey::sign(std::span<const std::uint8_t> message,
                                                std::span<const std::uint8_t> context) const {
    checkContext(context);
    std::array<std::uint8_t, RND_BYTES> rnd;
    randomBytes(rnd);
    auto signature = signWith(message, context, rnd);
    wipe(rnd);
    return signature;
}

std::vector<std::uint8_t> MlDsaPrivateKey::signDeterministic(std::span<const std::uint8_t> message,
                                                             std::span<const std::uint8_t> context) const {
    // signWith does not check the context, so each of its callers must.
    checkContext(context);
    const std::array<std::uint8_t, RND_BYTES> rnd{};
    return signWith(message, context, rnd);
}

// Each pass commits to w = A*y, derives the challenge c from the high parts of w, and forms z = y
// + c*s1. The pass is dropped if z or the low part of w - c*s2 is too large, since releasing it
// could reveal the secret, or if no valid hint exists.
std::vector<std::uint8_t> MlDsaPrivateKey::signWith(std::span<const std::uint8_t> message,
                                                    std::span<const std::uint8_t> context,
                                                    std::span<const std::uint8_t> rnd) const {
    if (!expanded_) throw platform::IllegalStateException("ML-DSA private key has been moved from");
    const Params& params = paramsOf(set_);
    const ExpandedPrivateKey& ex = *expanded_;

    // Everything here derives from the secret; the destructor wipes it on every way out.
    struct Workspace {
        std::array<std::uint8_t, MU_BYTES> mu;
        std::array<std::uint8_t, 64> rhoPrime;
        PolyVecL y;
        PolyVecL yHat;
        PolyVecK w;
        PolyVecK w1;
        PolyVecL z;
        PolyVecK r;  // w - c*s2
        Hint h;
        Poly c;
        Poly product;
        ~Workspace() { OPENSSL_cleanse(this, sizeof(*this)); }
    };
    const auto ws = std::make_unique<Workspace>();

    ws->mu = messageRepresentative(ex.tr, context, message);
    ws->rhoPrime = hash64({ex.key, rnd, ws->mu});

    for (std::uint32_t kappa = 0;; kappa += static_cast<std::uint32_t>(params.l)) {
        expandMask(ws->rhoPrime, kappa, params, ws->y);
        for (int j = 0; j < params.l; ++j) {
            // y itself stays untransformed, because z is later summed from plain coefficients.
            ws->yHat[j] = ws->y[j];
            ntt(ws->yHat[j]);
        }
        for (int i = 0; i < params.k; ++i) {
            Poly& w = ws->w[i];
            w.fill(0);
            for (int j = 0; j < params.l; ++j)
                pointwiseMultiplyAdd(w, ex.aHat[i * params.l + j], ws->yHat[j]);
            inverseNtt(w);
            for (int n = 0; n < N; ++n)
                ws->w1[i][n] = highBits(w[n], params.gamma2);
        }
        const auto cTilde = challengeHash(ws->mu, ws->w1, params);
        sampleInBall(std::span(cTilde).first(params.cTildeBytes), params, ws->c);
        ntt(ws->c);

        bool rejected = false;
        for (int j = 0; j < params.l; ++j) {
            pointwiseMultiply(ws->product, ws->c, ex.s1Hat[j]);
            inverseNtt(ws->product);
            for (int n = 0; n < N; ++n)
                ws->z[j][n] = addModQ(ws->y[j][n], ws->product[n]);
            rejected |= normAtLeast(ws->z[j], params.gamma1 - params.beta);
        }
        if (rejected) continue;

        std::int32_t lowOver = 0;
        for (int i = 0; i < params.k; ++i) {
            pointwiseMultiply(ws->product, ws->c, ex.s2Hat[i]);
            inverseNtt(ws->product);
            for (int n = 0; n < N; ++n) {
                ws->r[i][n] = subModQ(ws->w[i][n], ws->product[n]);
                const std::int32_t low = decompose(ws->r[i][n], params.gamma2).low;
                // Coefficients of c*s2 are at most beta, so a low part under gamma2 - beta means
                // adding c*s2 back cannot change the high part, which therefore equals w1. For
                // ML-DSA-44 the limit is 95232 - 78 = 95154: a low part of 95153 gives 0 and
                // passes, 95154 gives -1.
                lowOver |= (params.gamma2 - params.beta - 1 - absValue(low)) >> 31;
            }
        }
        if (lowOver != 0) continue;

        int hintCount = 0;
        for (int i = 0; i < params.k; ++i) {
            // Because A*s1 + s2 = t1*2^d + t0, the value verify computes equals w - c*s2 + c*t0,
            // which is withT0 below. The hint lets it get back to the high part of w - c*s2
            // without knowing t0.
            pointwiseMultiply(ws->product, ws->c, ex.t0Hat[i]);
            inverseNtt(ws->product);
            // Below gamma2, c*t0 can shift the high part by one step at most, which is all a
            // one-bit hint can express.
            rejected |= normAtLeast(ws->product, params.gamma2);
            for (int n = 0; n < N; ++n) {
                // MakeHint(-c*t0, w - c*s2 + c*t0): does adding c*t0 change the high part?
                const std::int32_t withT0 = addModQ(ws->r[i][n], ws->product[n]);
                const std::uint8_t hint =
                    highBits(withT0, params.gamma2) != highBits(ws->r[i][n], params.gamma2) ? 1 : 0;
                ws->h[i][n] = hint;
                hintCount += hint;
            }
        }
        // More than omega hints would not fit the fixed-size hint section that hintBitPack writes.
        if (rejected || hintCount > params.omega) continue;

        std::vector<std::uint8_t> signature(params.signatureBytes);
        std::uint8_t* out = signature.data();
        // The order is challenge, z, hint, the same in which verify reads them.
        out = std::copy_n(cTilde.begin(), params.cTildeBytes, out);
        for (int j = 0; j < params.l; ++j) {
            packGamma1(ws->z[j], params, out);
            out += 32 * params.zBits;
        }
        hintBitPack(ws->h, params, out);
        return signature;
    }
}

}  // namespace common::mldsa
