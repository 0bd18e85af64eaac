// ML-DSA key generation, signing and verification per parameter set, and the SHAKE underneath
// them beside OpenSSL's one-shot SHAKE (OpenSSL 3.0 has no ML-DSA to set beside ours).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <array>
#include <vector>

#include "common/mldsa/Keccak.h"
#include "common/mldsa/MlDsa.h"

using namespace common::mldsa;

namespace {

// The argument is only a selector: 44 picks ML_DSA_44 and every other value falls through to
// ML_DSA_87, so a new Arg needs its own case here or it would be timed as 87 under another label.
ParameterSet setOf(const benchmark::State& state) {
    return state.range(0) == 44 ? ParameterSet::ML_DSA_44 : ParameterSet::ML_DSA_87;
}

const std::vector<std::uint8_t> MESSAGE(128, 0x42);  // about the size of an SSH authentication blob
const std::vector<std::uint8_t> CONTEXT(32, 0x17);

void BM_MlDsaKeyGen(benchmark::State& state) {
    std::array<std::uint8_t, SEED_BYTES> seed{};
    for (auto _ : state) {
        // Gives each iteration a different key from its neighbour; the byte wraps from 255 to 0,
        // so seeds repeat after 256 iterations.
        ++seed[0];
        auto key = MlDsaPrivateKey::fromSeed(setOf(state), seed);
        benchmark::DoNotOptimize(key.publicKey().encoded().data());
    }
}
BENCHMARK(BM_MlDsaKeyGen)->Arg(44)->Arg(87)->Unit(benchmark::kMicrosecond);

void BM_MlDsaSign(benchmark::State& state) {
    // The seed is a 1 followed by zeros, fixed so runs use the same key, and the key is expanded
    // before the loop to keep that cost out of the signing figure.
    const auto key = MlDsaPrivateKey::fromSeed(setOf(state), std::array<std::uint8_t, SEED_BYTES>{1});
    for (auto _ : state) {
        auto signature = key.sign(MESSAGE, CONTEXT);
        benchmark::DoNotOptimize(signature.data());
    }
}
BENCHMARK(BM_MlDsaSign)->Arg(44)->Arg(87)->Unit(benchmark::kMicrosecond);

void BM_MlDsaVerify(benchmark::State& state) {
    const auto key = MlDsaPrivateKey::fromSeed(setOf(state), std::array<std::uint8_t, SEED_BYTES>{1});
    // Must use the same MESSAGE and CONTEXT as the verify call below, since ML-DSA binds both into
    // the signature.
    const auto signature = key.sign(MESSAGE, CONTEXT);
    const MlDsaPublicKey& publicKey = key.publicKey();
    for (auto _ : state) {
        bool ok = publicKey.verify(MESSAGE, CONTEXT, signature);
        if (!ok) state.SkipWithError("signature did not verify");
        benchmark::DoNotOptimize(ok);
    }
}
BENCHMARK(BM_MlDsaVerify)->Arg(44)->Arg(87)->Unit(benchmark::kMicrosecond);

void BM_Shake256(benchmark::State& state) {
    const std::vector<std::uint8_t> input(static_cast<std::size_t>(state.range(0)), 0x33);
    std::array<std::uint8_t, 64> out;
    for (auto _ : state) {
        // A fresh sponge per iteration, because squeezing ends the absorb phase; its set-up is
        // therefore timed.
        Shake shake(Shake::Variant::SHAKE256);
        shake.absorb(input);
        shake.squeeze(out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
// SHAKE256 absorbs 136 bytes per permutation: 64 bytes fit in one block, showing the per-call
// cost, while 16384 fill 120 blocks and part of another, showing bulk speed.
BENCHMARK(BM_Shake256)->Arg(64)->Arg(16384);

void BM_OpenSslShake256(benchmark::State& state) {
    // Fetched once, so the provider lookup stays out of the timed loop.
    static EVP_MD* const shake256 = EVP_MD_fetch(nullptr, "SHAKE256", nullptr);
    const std::vector<std::uint8_t> input(static_cast<std::size_t>(state.range(0)), 0x33);
    std::array<std::uint8_t, 64> out;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    for (auto _ : state) {
        if (EVP_DigestInit_ex2(ctx, shake256, nullptr) != 1 || EVP_DigestUpdate(ctx, input.data(), input.size()) != 1 ||
            EVP_DigestFinalXOF(ctx, out.data(), out.size()) != 1) {
            state.SkipWithError("SHAKE256 failed");
            // Leaves the loop rather than the function, so the context is still freed.
            break;
        }
        benchmark::DoNotOptimize(out.data());
    }
    EVP_MD_CTX_free(ctx);
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_OpenSslShake256)->Arg(64)->Arg(16384);

}  // namespace
