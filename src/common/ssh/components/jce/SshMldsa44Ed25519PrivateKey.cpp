#include "common/ssh/components/jce/SshMldsa44Ed25519PrivateKey.h"

#include <openssl/crypto.h>

#include <array>
#include <exception>
#include <typeinfo>

#include "common/ssh/SshException.h"
#include "common/ssh/components/jce/CompositeSignatureUtils.h"
#include "common/ssh/components/jce/EdDSAKeySupport.h"
#include "common/ssh/components/jce/JCEProvider.h"
#include "common/ssh/components/jce/JCESignature.h"
#include "platform/Errors.h"

namespace common::ssh::components::jce {

using common::mldsa::MlDsaPrivateKey;
using common::mldsa::ParameterSet;
using common::util::EvpPkeyPtr;
using common::util::SecretBytes;

namespace {

// Both sizes are checked before anything is derived, the ML-DSA seed first.
SecretBytes checkedMldsaSeed(std::span<const std::uint8_t> mldsaSeed, std::span<const std::uint8_t> ed25519Seed) {
    if (mldsaSeed.size() != SshMldsa44Ed25519PrivateKey::SEED_BYTES)
        throw SshException("Invalid ML-DSA-44 seed size: " + std::to_string(mldsaSeed.size()) + ", expected 32",
                           SshException::INTERNAL_ERROR);
    if (ed25519Seed.size() != SshMldsa44Ed25519PrivateKey::SEED_BYTES)
        throw SshException("Invalid Ed25519 seed size: " + std::to_string(ed25519Seed.size()) + ", expected 32",
                           SshException::INTERNAL_ERROR);
    return SecretBytes::copyOf(mldsaSeed);
}

[[noreturn]] void rethrowAsDerivationFailure() {
    try {
        throw;
    } catch (const std::exception& e) {
        throw SshException(
            "Failed to initialize cryptographic parameters from seeds: " + CompositeSignatureUtils::messageOf(e),
            SshException::INTERNAL_ERROR, std::current_exception());
    }
}

MlDsaPrivateKey deriveMldsa(const SecretBytes& seed) {
    try {
        return MlDsaPrivateKey::fromSeed(ParameterSet::ML_DSA_44, seed.span());
    } catch (const std::exception&) {
        rethrowAsDerivationFailure();
    }
}

EvpPkeyPtr deriveEd25519(const SecretBytes& seed) {
    try {
        return EdDSAKeySupport::loadPrivateKey(EdDSAKeySupport::ED25519, seed.span());
    } catch (const std::exception&) {
        rethrowAsDerivationFailure();
    }
}

}  // namespace

SshMldsa44Ed25519PrivateKey::SshMldsa44Ed25519PrivateKey(std::span<const std::uint8_t> mldsaSeed,
                                                         std::span<const std::uint8_t> ed25519Seed)
    : mldsaSeed_(checkedMldsaSeed(mldsaSeed, ed25519Seed)),
      ed25519Seed_(SecretBytes::copyOf(ed25519Seed)),
      mldsa_(deriveMldsa(mldsaSeed_)),
      ed25519_(deriveEd25519(ed25519Seed_)) {}

SshKeyPair SshMldsa44Ed25519PrivateKey::generateKeyPair() {
    SecretBytes mldsaSeed(SEED_BYTES);
    SecretBytes ed25519Seed(SEED_BYTES);
    JCEProvider::getSecureRandom().nextBytes(mldsaSeed.span());
    JCEProvider::getSecureRandom().nextBytes(ed25519Seed.span());
    auto privateKey = std::make_shared<SshMldsa44Ed25519PrivateKey>(mldsaSeed.span(), ed25519Seed.span());
    std::shared_ptr<SshPublicKey> publicKey = privateKey->getPublicKey();
    return SshKeyPair(std::move(privateKey), std::move(publicKey));
}

std::vector<std::uint8_t> SshMldsa44Ed25519PrivateKey::sign(std::span<const std::uint8_t> data) const {
    return sign(data, SshMldsa44Ed25519PublicKey::NAME);
}

std::vector<std::uint8_t> SshMldsa44Ed25519PrivateKey::sign(std::span<const std::uint8_t> data,
                                                            std::string_view /*signingAlgorithm*/) const {
    try {
        const std::vector<std::uint8_t> mPrime = CompositeSignatureUtils::constructMPrime(
            CompositeSignatureUtils::prefixBytes(), CompositeSignatureUtils::mldsa44Ed25519Label(), {}, data);
        std::vector<std::uint8_t> signature = mldsa_.sign(mPrime, CompositeSignatureUtils::mldsa44Ed25519Label());
        if (signature.size() != SshMldsa44Ed25519PublicKey::MLDSA_SIGNATURE_BYTES)
            throw platform::IllegalStateException("ML-DSA-44 signature of " + std::to_string(signature.size()) +
                                                  " bytes");

        JCESignature signer = JCESignature::getInstance(JCESignature::ED25519);
        signer.initSign(ed25519_.get());
        signer.update(mPrime);
        const std::vector<std::uint8_t> ed25519Signature = signer.sign();
        if (ed25519Signature.size() != SshMldsa44Ed25519PublicKey::ED25519_SIGNATURE_BYTES)
            throw platform::IllegalStateException("Ed25519 signature of " + std::to_string(ed25519Signature.size()) +
                                                  " bytes");
        signature.insert(signature.end(), ed25519Signature.begin(), ed25519Signature.end());
        return signature;
    } catch (const std::exception& e) {
        throw platform::IOException("Failed to sign with ssh-mldsa44-ed25519: " + CompositeSignatureUtils::messageOf(e),
                                    std::current_exception());
    }
}

std::unique_ptr<SshMldsa44Ed25519PublicKey> SshMldsa44Ed25519PrivateKey::getPublicKey() const {
    return std::make_unique<SshMldsa44Ed25519PublicKey>(mldsa_.publicKey(), ed25519_.get());
}

SecretBytes SshMldsa44Ed25519PrivateKey::getCompositePrivateKey() const {
    SecretBytes composite(mldsaSeed_.size() + ed25519Seed_.size());
    std::copy(mldsaSeed_.span().begin(), mldsaSeed_.span().end(), composite.data());
    std::copy(ed25519Seed_.span().begin(), ed25519Seed_.span().end(), composite.data() + mldsaSeed_.size());
    return composite;
}

bool SshMldsa44Ed25519PrivateKey::equals(const SshPrivateKey& other) const {
    if (&other == this) return true;
    if (typeid(other) != typeid(*this)) return false;
    const auto& that = static_cast<const SshMldsa44Ed25519PrivateKey&>(other);
    // Both seeds are always 32 bytes, so only their contents can differ.
    const bool sameMldsa = CRYPTO_memcmp(mldsaSeed_.data(), that.mldsaSeed_.data(), SEED_BYTES) == 0;
    const bool sameEd25519 = CRYPTO_memcmp(ed25519Seed_.data(), that.ed25519Seed_.data(), SEED_BYTES) == 0;
    return sameMldsa && sameEd25519;
}

std::size_t SshMldsa44Ed25519PrivateKey::hashCode() const {
    return EdDSAKeySupport::secretHash(getCompositePrivateKey().span());
}

}  // namespace common::ssh::components::jce
