#pragma once
// The "ssh-mldsa44-ed25519" private key: an ML-DSA-44 key and an Ed25519 key, each made from
// its own 32-byte seed. Signs M' with both and returns ML-DSA-44 signature (2420) || Ed25519
// signature (64). Held in memory only: no key file stores it. Complete from construction and
// never changed, so it may sign from several threads at once; both seeds are wiped with it.
#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/mldsa/MlDsa.h"
#include "common/ssh/components/SshKeyPair.h"
#include "common/ssh/components/SshPrivateKey.h"
#include "common/ssh/components/jce/SshMldsa44Ed25519PublicKey.h"
#include "common/util/OpenSslPtr.h"
#include "common/util/SecretBytes.h"

namespace common::ssh::components::jce {

class SshMldsa44Ed25519PrivateKey : public SshPrivateKey {
public:
    static constexpr std::size_t SEED_BYTES = 32;

    // Copies both seeds. A seed that is not 32 bytes throws SshException "Invalid ML-DSA-44
    // seed size: <n>, expected 32" or "Invalid Ed25519 seed size: <n>, expected 32"; a key the
    // primitives cannot derive throws SshException "Failed to initialize cryptographic
    // parameters from seeds: ...". All reason 5.
    SshMldsa44Ed25519PrivateKey(std::span<const std::uint8_t> mldsaSeed, std::span<const std::uint8_t> ed25519Seed);

    // Two fresh seeds from the process-wide secure random source (ML-DSA first), as a pair
    // with the matching public key.
    static SshKeyPair generateKeyPair();

    std::string getAlgorithm() const override { return std::string(SshMldsa44Ed25519PublicKey::NAME); }
    // The provider holds no single object for the composite key.
    EVP_PKEY* getJCEPrivateKey() const override { return nullptr; }
    // The composite signature of `data`; any failure throws platform::IOException "Failed to
    // sign with ssh-mldsa44-ed25519: ...".
    std::vector<std::uint8_t> sign(std::span<const std::uint8_t> data) const override;
    // The same: the key has one signature format whatever name is asked for.
    std::vector<std::uint8_t> sign(std::span<const std::uint8_t> data,
                                   std::string_view signingAlgorithm) const override;

    // The matching public key: the ML-DSA public key (rho, t1) of the derived key and the
    // Ed25519 public key of the seed.
    std::unique_ptr<SshMldsa44Ed25519PublicKey> getPublicKey() const;
    // ML-DSA seed || Ed25519 seed (64 bytes); secret, and used only for hashing.
    common::util::SecretBytes getCompositePrivateKey() const;

    // Equal to another key of this class with the same two seeds (compared in constant time).
    bool equals(const SshPrivateKey& other) const override;
    // A digest of the seeds, which tells nothing about them.
    std::size_t hashCode() const override;

private:
    common::util::SecretBytes mldsaSeed_;
    common::util::SecretBytes ed25519Seed_;
    common::mldsa::MlDsaPrivateKey mldsa_;
    common::util::EvpPkeyPtr ed25519_;
};

}  // namespace common::ssh::components::jce
