#include "common/ssh/components/jce/SshMldsa44Ed25519PublicKey.h"

#include <exception>
#include <functional>
#include <typeinfo>

#include "common/logger/Log.h"
#include "common/ssh/SshException.h"
#include "common/ssh/components/SshKeyFingerprint.h"
#include "common/ssh/components/SshKeyPair.h"
#include "common/ssh/components/jce/CompositeSignatureUtils.h"
#include "common/ssh/components/jce/EdDSAKeySupport.h"
#include "common/ssh/components/jce/JCESignature.h"
#include "common/ssh/components/jce/SshMldsa44Ed25519PrivateKey.h"
#include "common/util/ByteArrayReader.h"
#include "common/util/ByteArrayWriter.h"
#include "platform/Errors.h"

namespace common::ssh::components::jce {

using common::logger::Log;
using common::mldsa::MlDsaPublicKey;
using common::mldsa::ParameterSet;
using common::util::ByteArrayReader;
using common::util::ByteArrayWriter;

namespace {

const MlDsaPublicKey& requireMldsa44(const MlDsaPublicKey& key) {
    if (key.parameterSet() != ParameterSet::ML_DSA_44)
        throw platform::IllegalArgumentException("An ssh-mldsa44-ed25519 key needs an ML-DSA-44 public key");
    return key;
}

}  // namespace

std::unique_ptr<SshPublicKey> SshMldsa44Ed25519PublicKey::SshMldsa44Ed25519PublicKeyFactory::create() const {
    return std::make_unique<SshMldsa44Ed25519PublicKey>();
}

SshMldsa44Ed25519PublicKey::SshMldsa44Ed25519PublicKey(const MlDsaPublicKey& mldsa, EVP_PKEY* ed25519)
    : mldsaBytes_(requireMldsa44(mldsa).encoded()),
      mldsa_(mldsa),
      ed25519_(EdDSAKeySupport::publicHalf(EdDSAKeySupport::ED25519, ed25519)) {
    ed25519Bytes_ = EdDSAKeySupport::rawPublicKey(EdDSAKeySupport::ED25519, ed25519_.get());
}

std::vector<std::uint8_t> SshMldsa44Ed25519PublicKey::getCompositePublicKey() const {
    std::vector<std::uint8_t> composite(mldsaBytes_);
    composite.insert(composite.end(), ed25519Bytes_.begin(), ed25519Bytes_.end());
    return composite;
}

std::vector<std::uint8_t> SshMldsa44Ed25519PublicKey::getEncoded() const {
    return CompositeSignatureUtils::encodePublicKeyBlob(NAME, [&] {
        if (!mldsa_ || !ed25519_) throw platform::IllegalStateException("The ssh-mldsa44-ed25519 key is not set");
        return getCompositePublicKey();
    });
}

std::string SshMldsa44Ed25519PublicKey::getFingerprint() const {
    return SshKeyFingerprint::getFingerprint(getEncoded(), SshKeyFingerprint::SHA256_FINGERPRINT);
}

void SshMldsa44Ed25519PublicKey::init(std::span<const std::uint8_t> blob) {
    loadCompositePublicKey(CompositeSignatureUtils::readPublicKeyBlob(blob, NAME));
}

void SshMldsa44Ed25519PublicKey::loadCompositePublicKey(std::span<const std::uint8_t> composite) {
    const std::size_t n = composite.size();
    if (n < COMPOSITE_PUBLIC_KEY_BYTES)
        throw SshException("Truncated composite public key: expected 1344 bytes, got " + std::to_string(n),
                           SshException::INTERNAL_ERROR);
    if (n > COMPOSITE_PUBLIC_KEY_BYTES)
        throw SshException("Oversized composite public key: expected 1344 bytes, got " + std::to_string(n),
                           SshException::INTERNAL_ERROR);
    const auto mldsaBytes = composite.first(MLDSA_PUBLIC_KEY_BYTES);
    const auto ed25519Bytes = composite.last(ED25519_PUBLIC_KEY_BYTES);
    // The key changes only once both components have been accepted.
    try {
        MlDsaPublicKey mldsa = MlDsaPublicKey::decode(ParameterSet::ML_DSA_44, mldsaBytes);
        common::util::EvpPkeyPtr ed25519 = EdDSAKeySupport::loadPublicKey(EdDSAKeySupport::ED25519, ed25519Bytes);
        mldsaBytes_.assign(mldsaBytes.begin(), mldsaBytes.end());
        ed25519Bytes_.assign(ed25519Bytes.begin(), ed25519Bytes.end());
        mldsa_.emplace(std::move(mldsa));
        ed25519_ = std::move(ed25519);
    } catch (const std::exception& e) {
        throw SshException("Failed to initialize cryptographic parameters: " + CompositeSignatureUtils::messageOf(e),
                           SshException::INTERNAL_ERROR, std::current_exception());
    }
}

std::string SshMldsa44Ed25519PublicKey::test() {
    return CompositeSignatureUtils::selfTest(NAME, [] { return SshMldsa44Ed25519PrivateKey::generateKeyPair(); });
}

bool SshMldsa44Ed25519PublicKey::verifySignature(std::span<const std::uint8_t> signature,
                                                 std::span<const std::uint8_t> data) const {
    const auto unwrapped = CompositeSignatureUtils::signatureToVerify(signature, NAME);
    if (!unwrapped) return false;
    const std::vector<std::uint8_t>& sig = *unwrapped;
    if (sig.size() != COMPOSITE_SIGNATURE_BYTES) return false;
    const std::span<const std::uint8_t> mldsaSignature =
        std::span<const std::uint8_t>(sig).first(MLDSA_SIGNATURE_BYTES);
    const std::span<const std::uint8_t> ed25519Signature =
        std::span<const std::uint8_t>(sig).last(ED25519_SIGNATURE_BYTES);

    const std::vector<std::uint8_t> mPrime = CompositeSignatureUtils::constructMPrime(
        CompositeSignatureUtils::prefixBytes(), CompositeSignatureUtils::mldsa44Ed25519Label(), {}, data);

    try {
        if (!mldsa_) throw platform::IllegalStateException("The ssh-mldsa44-ed25519 key is not set");
        if (!mldsa_->verify(mPrime, CompositeSignatureUtils::mldsa44Ed25519Label(), mldsaSignature)) return false;
    } catch (const std::exception& e) {
        Log::warn("ML-DSA-44 verification failed with exception: {}", CompositeSignatureUtils::messageOf(e));
        return false;
    }
    try {
        JCESignature verifier = JCESignature::getInstance(JCESignature::ED25519);
        verifier.initVerify(ed25519_.get());
        verifier.update(mPrime);
        return verifier.verify(ed25519Signature);
    } catch (const std::exception& e) {
        Log::warn("Ed25519 verification failed with exception: {}", CompositeSignatureUtils::messageOf(e));
        return false;
    }
}

bool SshMldsa44Ed25519PublicKey::equals(const SshPublicKey& other) const {
    if (&other == this) return true;
    if (typeid(other) != typeid(*this)) return false;
    const auto& that = static_cast<const SshMldsa44Ed25519PublicKey&>(other);
    return mldsaBytes_ == that.mldsaBytes_ && ed25519Bytes_ == that.ed25519Bytes_;
}

std::size_t SshMldsa44Ed25519PublicKey::hashCode() const {
    if (mldsaBytes_.empty() && ed25519Bytes_.empty()) return 0;
    const std::vector<std::uint8_t> composite = getCompositePublicKey();
    return std::hash<std::string_view>{}(
        std::string_view(reinterpret_cast<const char*>(composite.data()), composite.size()));
}

}  // namespace common::ssh::components::jce
