#pragma once
// The "ssh-mldsa44-ed25519" public key: an ML-DSA-44 key and an Ed25519 key side by side. A
// composite signature verifies only when both component signatures verify over M'.
// Blob: string name, string (ML-DSA-44 public key (1312) || Ed25519 public key (32)).
// Filled once (constructor or init), then read-only and safe to share between threads.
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

class SshMldsa44Ed25519PublicKey : public SshPublicKey {
public:
    static constexpr std::string_view NAME = "ssh-mldsa44-ed25519";
    static constexpr std::size_t MLDSA_PUBLIC_KEY_BYTES = 1312;
    static constexpr std::size_t ED25519_PUBLIC_KEY_BYTES = 32;
    static constexpr std::size_t COMPOSITE_PUBLIC_KEY_BYTES = MLDSA_PUBLIC_KEY_BYTES + ED25519_PUBLIC_KEY_BYTES;
    static constexpr std::size_t MLDSA_SIGNATURE_BYTES = 2420;
    static constexpr std::size_t ED25519_SIGNATURE_BYTES = 64;
    static constexpr std::size_t COMPOSITE_SIGNATURE_BYTES = MLDSA_SIGNATURE_BYTES + ED25519_SIGNATURE_BYTES;

    // Registered (when switched on) under NAME; off by default.
    class SshMldsa44Ed25519PublicKeyFactory : public SshPublicKeyFactory {
    public:
        std::unique_ptr<SshPublicKey> create() const override;
        std::vector<std::string> getKeys() const override { return {std::string(NAME)}; }
        bool isEnabledByDefault() const override { return false; }
    };

    // Empty until init; made by the factory.
    SshMldsa44Ed25519PublicKey() = default;
    // From the two component keys; the Ed25519 key may carry its private half, which is not
    // kept. Throws platform::IllegalArgumentException for an ML-DSA key of another parameter
    // set and InvalidKeyException for a key that is not Ed25519.
    SshMldsa44Ed25519PublicKey(const common::mldsa::MlDsaPublicKey& mldsa, EVP_PKEY* ed25519);

    std::string getAlgorithm() const override { return std::string(NAME); }
    std::int32_t getPriority() const override { return 10000; }
    SecurityLevel getSecurityLevel() const override { return SecurityLevel::PARANOID; }
    // The bits of the composite public key.
    int getBitLength() const override { return static_cast<int>(COMPOSITE_PUBLIC_KEY_BYTES * 8); }
    // Throws SshException "Failed to encode ssh-mldsa44-ed25519 public key", also while empty.
    std::vector<std::uint8_t> getEncoded() const override;
    std::string getEncodingAlgorithm() const override { return std::string(NAME); }
    std::string getFingerprint() const override;
    // The provider holds no single object for the composite key.
    EVP_PKEY* getJCEPublicKey() const override { return nullptr; }
    std::string getSigningAlgorithm() const override { return std::string(NAME); }
    // Every malformed blob throws SshException (reason 5) with its own text.
    void init(std::span<const std::uint8_t> blob) override;
    // Signs and verifies with a fresh key pair; returns "BC". A failed check throws
    // platform::IllegalStateException.
    std::string test() override;
    // The bare composite signature or its SSH signature blob. Anything malformed or not
    // verifying is false; only a failure to build M' throws.
    bool verifySignature(std::span<const std::uint8_t> signature, std::span<const std::uint8_t> data) const override;

    bool equals(const SshPublicKey& other) const override;
    // 0 while empty.
    std::size_t hashCode() const override;

    // The component key bytes; empty while the key is.
    const std::vector<std::uint8_t>& getMldsaPublicKey() const noexcept { return mldsaBytes_; }
    const std::vector<std::uint8_t>& getEd25519PublicKey() const noexcept { return ed25519Bytes_; }
    // ML-DSA-44 public key || Ed25519 public key.
    std::vector<std::uint8_t> getCompositePublicKey() const;

private:
    void loadCompositePublicKey(std::span<const std::uint8_t> composite);

    std::vector<std::uint8_t> mldsaBytes_;
    std::vector<std::uint8_t> ed25519Bytes_;
    std::optional<common::mldsa::MlDsaPublicKey> mldsa_;
    common::util::EvpPkeyPtr ed25519_;
};

}  // namespace common::ssh::components::jce
