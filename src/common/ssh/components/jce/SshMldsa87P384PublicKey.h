#pragma once
// The "ssh-mldsa87-p384" public key: an ML-DSA-87 key and an ECDSA P-384 key side by side. A
// composite signature verifies only when both component signatures verify over M'.
// Blob: string name, string composite, where the composite is written as ML-DSA-87 public key
// (2592) || string(P-384 point (97, uncompressed)) = 2693 bytes; the raw form without the
// inner length (2689 bytes) is read too.
// Filled once (constructor or init), then read-only and safe to share between threads.
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/mldsa/MlDsa.h"
#include "common/ssh/components/SshPublicKey.h"
#include "common/ssh/components/SshPublicKeyFactory.h"
#include "common/util/OpenSslPtr.h"

namespace common::ssh::components::jce {

class SshMldsa87P384PublicKey : public SshPublicKey {
public:
    static constexpr std::string_view NAME = "ssh-mldsa87-p384";
    static constexpr std::size_t MLDSA_PUBLIC_KEY_BYTES = 2592;
    static constexpr std::size_t POINT_BYTES = 97;
    static constexpr std::size_t RAW_COMPOSITE_BYTES = MLDSA_PUBLIC_KEY_BYTES + POINT_BYTES;
    static constexpr std::size_t STRING_COMPOSITE_BYTES = RAW_COMPOSITE_BYTES + 4;
    static constexpr std::size_t MLDSA_SIGNATURE_BYTES = 4627;
    // The ML-DSA-87 signature and two mpint lengths.
    static constexpr std::size_t MIN_SIGNATURE_BYTES = MLDSA_SIGNATURE_BYTES + 8;
    // The other layout read: r and s after 269 zero bytes.
    static constexpr std::size_t PADDED_VALUES_OFFSET = 4896;
    static constexpr std::size_t PADDED_MIN_SIGNATURE_BYTES = PADDED_VALUES_OFFSET + 8;
    // Bytes of r or s as an mpint: 48 for the value and a sign byte.
    static constexpr std::size_t MAX_MPINT_BYTES = 49;

    // Registered (when switched on) under NAME; off by default.
    class SshMldsa87P384PublicKeyFactory : public SshPublicKeyFactory {
    public:
        std::unique_ptr<SshPublicKey> create() const override;
        std::vector<std::string> getKeys() const override { return {std::string(NAME)}; }
        bool isEnabledByDefault() const override { return false; }
    };

    // Empty until init; made by the factory.
    SshMldsa87P384PublicKey() = default;
    // From the two component keys; the EC key may carry its private half, which is not kept.
    // A null EC key throws platform::IllegalArgumentException "ecPub cannot be null", one that
    // is not on P-384 SshException "Invalid ECDSA P-384 public key point encoding"; an ML-DSA
    // key of another parameter set throws platform::IllegalArgumentException.
    SshMldsa87P384PublicKey(const common::mldsa::MlDsaPublicKey& mldsa, EVP_PKEY* ecPub);

    std::string getAlgorithm() const override { return std::string(NAME); }
    std::int32_t getPriority() const override { return 10000; }
    SecurityLevel getSecurityLevel() const override { return SecurityLevel::PARANOID; }
    // The bits of the raw composite public key.
    int getBitLength() const override { return static_cast<int>(RAW_COMPOSITE_BYTES * 8); }
    // Throws SshException "Failed to encode ssh-mldsa87-p384 public key", also while empty.
    std::vector<std::uint8_t> getEncoded() const override;
    std::string getEncodingAlgorithm() const override { return std::string(NAME); }
    std::string getFingerprint() const override;
    // The provider holds no single object for the composite key.
    EVP_PKEY* getJCEPublicKey() const override { return nullptr; }
    std::string getSigningAlgorithm() const override { return std::string(NAME); }
    // Every malformed blob throws SshException with its own text (reason 5, or 16 when the
    // curve parameters are unavailable).
    void init(std::span<const std::uint8_t> blob) override;
    // Signs and verifies with a fresh key pair; returns "BC". A failed check throws
    // platform::IllegalStateException.
    std::string test() override;
    // The bare composite signature or its SSH signature blob: ML-DSA-87 signature (4627), then
    // mpint r and mpint s, each positive, minimal and at most 49 bytes, ending the signature.
    // Anything else, and any component that does not verify, is false; only a failure to
    // build M' throws.
    bool verifySignature(std::span<const std::uint8_t> signature, std::span<const std::uint8_t> data) const override;

    bool equals(const SshPublicKey& other) const override;
    // A hash of the string-form composite; 0 while empty.
    std::size_t hashCode() const override;

    // The component key bytes; empty while the key is.
    const std::vector<std::uint8_t>& getMldsaPublicKey() const noexcept { return mldsaBytes_; }
    const std::vector<std::uint8_t>& getPoint() const noexcept { return pointBytes_; }
    // The string form: ML-DSA-87 public key || uint32 97 || point.
    std::vector<std::uint8_t> getCompositePublicKey() const;

    // The curve of P-384, looked up once per process under a process-wide lock and kept for its
    // life; a lookup that fails caches nothing and throws SshException(CRYPTO_PROVIDER_FAILURE).
    static const EC_GROUP& getP384Spec();

    // Whether two mpints (each a uint32 length within the data, then a non-empty value) start at
    // `offset` and end exactly at the end of `data`. Never throws.
    static bool canParseMpintsAtOffset(std::span<const std::uint8_t> data, std::size_t offset) noexcept;

private:
    void loadCompositePublicKey(std::span<const std::uint8_t> composite);

    std::vector<std::uint8_t> mldsaBytes_;
    std::vector<std::uint8_t> pointBytes_;
    std::optional<common::mldsa::MlDsaPublicKey> mldsa_;
    common::util::EvpPkeyPtr ec_;
};

}  // namespace common::ssh::components::jce
