#pragma once
// The "ssh-mldsa87-p384" private key: an ML-DSA-87 key and an ECDSA P-384 key. Signs M' with
// both and returns ML-DSA-87 signature (4627) || mpint r || mpint s. Held in memory only: no
// key file stores it. Complete from construction and never changed, so it may sign from
// several threads at once; the seed and private value are wiped with it.
#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/mldsa/MlDsa.h"
#include "common/ssh/components/SshKeyPair.h"
#include "common/ssh/components/SshPrivateKey.h"
#include "common/ssh/components/jce/SshMldsa87P384PublicKey.h"
#include "common/util/BigInteger.h"
#include "common/util/OpenSslPtr.h"
#include "common/util/SecretBytes.h"

namespace common::ssh::components::jce {

class SshMldsa87P384PrivateKey : public SshPrivateKey {
public:
    // Keeps a copy of the ML-DSA key (and its seed) and shares the EC key. A null EC key throws
    // platform::IllegalArgumentException "ecPriv cannot be null"; an EC key without a private
    // value or on another curve, or an ML-DSA key of another parameter set, throws
    // platform::IllegalArgumentException too.
    SshMldsa87P384PrivateKey(const common::mldsa::MlDsaPrivateKey& mldsa, EVP_PKEY* ecPriv);

    // A fresh seed from the process-wide secure random source and a fresh P-384 key, as a pair
    // with the matching public key. Failures are SshExceptions; those that are not already one
    // read "Failed to generate ssh-mldsa87-p384 key pair: ...".
    static SshKeyPair generateKeyPair();

    std::string getAlgorithm() const override { return std::string(SshMldsa87P384PublicKey::NAME); }
    // The provider's EC private key, owned by this key.
    EVP_PKEY* getJCEPrivateKey() const override { return ec_.get(); }
    // The composite signature of `data`; failures throw platform::IOException.
    std::vector<std::uint8_t> sign(std::span<const std::uint8_t> data) const override;
    // The same: the key has one signature format whatever name is asked for.
    std::vector<std::uint8_t> sign(std::span<const std::uint8_t> data,
                                   std::string_view signingAlgorithm) const override;

    // Equal to another key of this class with the same seed and EC private value.
    bool equals(const SshPrivateKey& other) const override;
    // Combines digests of the seed and the private value, which tell nothing about them.
    std::size_t hashCode() const override;

private:
    common::util::SecretBytes seed_;
    common::util::BigInteger privateValue_;
    common::mldsa::MlDsaPrivateKey mldsa_;
    common::util::EvpPkeyPtr ec_;
};

}  // namespace common::ssh::components::jce
