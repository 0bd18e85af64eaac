#pragma once
// ML-DSA-44 and ML-DSA-87 signatures: key generation from a 32-byte seed, signing with a context
// string (hedged or deterministic) and verification. Everything here is immutable once built, so
// any thread may use a key at the same time as others.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <utility>
#include <vector>

namespace common::mldsa {

enum class ParameterSet { ML_DSA_44, ML_DSA_87 };

// Sizes fixed by each parameter set.
constexpr std::size_t SEED_BYTES = 32;
std::size_t publicKeyBytes(ParameterSet set);  // 1312 / 2592
std::size_t signatureBytes(ParameterSet set);  // 2420 / 4627

// Thrown for malformed input that is the caller's fault: a context above 255 bytes, a public
// key of the wrong length, a seed of the wrong length.
class MlDsaException : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class MlDsaPublicKey {
public:
    // MlDsaException when the length is not publicKeyBytes(set).
    static MlDsaPublicKey decode(ParameterSet set, std::span<const std::uint8_t> encoded);

    ParameterSet parameterSet() const noexcept { return set_; }
    // rho || t1, exactly as received or derived.
    const std::vector<std::uint8_t>& encoded() const noexcept { return encoded_; }

    // False for a signature of the wrong length, a malformed hint section or one that does not
    // verify; MlDsaException only for a context above 255 bytes.
    bool verify(std::span<const std::uint8_t> message, std::span<const std::uint8_t> context,
                std::span<const std::uint8_t> signature) const;

    bool operator==(const MlDsaPublicKey&) const = default;

private:
    friend class MlDsaPrivateKey;
    MlDsaPublicKey(ParameterSet set, std::vector<std::uint8_t> encoded) : set_(set), encoded_(std::move(encoded)) {}

    ParameterSet set_;
    std::vector<std::uint8_t> encoded_;
};

struct ExpandedPrivateKey;

class MlDsaPrivateKey {
public:
    // Derives the key pair from the seed xi; MlDsaException for a seed of another length.
    static MlDsaPrivateKey fromSeed(ParameterSet set, std::span<const std::uint8_t> seed);
    // A fresh seed from the system's random source.
    static MlDsaPrivateKey generate(ParameterSet set);

    MlDsaPrivateKey(const MlDsaPrivateKey& other);
    MlDsaPrivateKey& operator=(const MlDsaPrivateKey& other);
    MlDsaPrivateKey(MlDsaPrivateKey&& other) noexcept;
    MlDsaPrivateKey& operator=(MlDsaPrivateKey&& other) noexcept;
    // Wipes the seed and the expanded secret.
    ~MlDsaPrivateKey();

    ParameterSet parameterSet() const noexcept { return set_; }
    const std::array<std::uint8_t, SEED_BYTES>& seed() const noexcept { return seed_; }
    const MlDsaPublicKey& publicKey() const noexcept { return publicKey_; }

    // Hedged signing (fresh randomness mixed in); MlDsaException for a context above 255 bytes.
    std::vector<std::uint8_t> sign(std::span<const std::uint8_t> message, std::span<const std::uint8_t> context) const;
    // Same, with the randomness fixed at zero, so the signature depends on key and message only.
    std::vector<std::uint8_t> signDeterministic(std::span<const std::uint8_t> message,
                                                std::span<const std::uint8_t> context) const;

private:
    MlDsaPrivateKey(ParameterSet set, std::span<const std::uint8_t> seed);
    std::vector<std::uint8_t> signWith(std::span<const std::uint8_t> message, std::span<const std::uint8_t> context,
                                       std::span<const std::uint8_t> rnd) const;

    ParameterSet set_;
    std::array<std::uint8_t, SEED_BYTES> seed_{};
    MlDsaPublicKey publicKey_;
    std::unique_ptr<ExpandedPrivateKey> expanded_;  // never null except after a move
};

}  // namespace common::mldsa
