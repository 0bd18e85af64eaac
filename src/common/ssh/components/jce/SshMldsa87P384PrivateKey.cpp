#include "common/ssh/components/jce/SshMldsa87P384PrivateKey.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/obj_mac.h>

#include <exception>
#include <typeinfo>

#include "common/ssh/SshException.h"
#include "common/ssh/components/jce/CompositeSignatureUtils.h"
#include "common/ssh/components/jce/ECUtils.h"
#include "common/ssh/components/jce/EdDSAKeySupport.h"
#include "common/ssh/components/jce/JCEExceptions.h"
#include "common/ssh/components/jce/JCEKeyFactory.h"
#include "common/ssh/components/jce/JCEProvider.h"
#include "common/ssh/components/jce/JCESignature.h"
#include "common/ssh/components/jce/OpenSslError.h"
#include "common/util/ByteArrayWriter.h"
#include "common/util/SimpleASNReader.h"
#include "platform/Errors.h"

namespace common::ssh::components::jce {

using common::mldsa::MlDsaPrivateKey;
using common::mldsa::ParameterSet;
using common::util::BigInteger;
using common::util::EvpPkeyCtxPtr;
using common::util::EvpPkeyPtr;
using common::util::SecretBytes;

namespace {

constexpr int P384_SCALAR_BYTES = 48;

// The EC key is checked first: without it there is nothing to pair the ML-DSA key with.
SecretBytes seedOf(const MlDsaPrivateKey& key, EVP_PKEY* ecPriv) {
    if (ecPriv == nullptr) throw platform::IllegalArgumentException("ecPriv cannot be null");
    // The primitive always derives from and keeps its 32-byte seed; the check stays so that a
    // key made some other way cannot be taken for a complete one.
    if (key.seed().size() != common::mldsa::SEED_BYTES)
        throw SshException("ML-DSA-87 private key does not contain a valid 32-byte seed", SshException::INTERNAL_ERROR);
    if (key.parameterSet() != ParameterSet::ML_DSA_87)
        throw platform::IllegalArgumentException("An ssh-mldsa87-p384 key needs an ML-DSA-87 private key");
    return SecretBytes::copyOf(key.seed());
}

BigInteger privateValueOf(EVP_PKEY* key) {
    try {
        if (EVP_PKEY_is_a(key, "EC") != 1) throw InvalidKeyException("Not an EC key");
        const common::util::EcGroupPtr curve = ECUtils::getParameters(*key);
        if (EC_GROUP_get_curve_name(curve.get()) != NID_secp384r1) throw InvalidKeyException("Not a P-384 key");
        return JCEKeyFactory::requireNumber(key, OSSL_PKEY_PARAM_PRIV_KEY);
    } catch (const std::exception& e) {
        throw platform::IllegalArgumentException("ecPriv is not a P-384 private key: " + std::string(e.what()),
                                                 std::current_exception());
    }
}

// The private value as a fixed-length scalar, so that comparing and hashing it take the same
// time for every value.
SecretBytes scalarOf(const BigInteger& value) {
    SecretBytes scalar(P384_SCALAR_BYTES);
    if (BN_bn2binpad(value.bn(), scalar.data(), P384_SCALAR_BYTES) != P384_SCALAR_BYTES)
        throw platform::IllegalStateException("The P-384 private value does not fit 48 bytes");
    return scalar;
}

}  // namespace

SshMldsa87P384PrivateKey::SshMldsa87P384PrivateKey(const MlDsaPrivateKey& mldsa, EVP_PKEY* ecPriv)
    : seed_(seedOf(mldsa, ecPriv)),
      privateValue_(privateValueOf(ecPriv)),
      mldsa_(mldsa),
      ec_(JCEKeyFactory::share(ecPriv)) {}

SshKeyPair SshMldsa87P384PrivateKey::generateKeyPair() {
    try {
        SecretBytes seed(common::mldsa::SEED_BYTES);
        JCEProvider::getSecureRandom().nextBytes(seed.span());

        const JCEProvider::EngineSource source = JCEProvider::sourceFor("EC");
        EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", source.propertyQuery()));
        if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1)
            throw NoSuchAlgorithmException("EC KeyPairGenerator not available: " +
                                           openSslFailure("EVP_PKEY_keygen_init"));
        if (EVP_PKEY_CTX_set_group_name(ctx.get(), "secp384r1") != 1)
            throw InvalidAlgorithmParameterException(openSslFailure("EVP_PKEY_CTX_set_group_name"));
        EVP_PKEY* generated = nullptr;
        if (EVP_PKEY_generate(ctx.get(), &generated) != 1 || generated == nullptr) {
            EVP_PKEY_free(generated);
            throw GeneralSecurityException(openSslFailure("EVP_PKEY_generate"));
        }
        const EvpPkeyPtr ec(generated);

        const MlDsaPrivateKey mldsa = MlDsaPrivateKey::fromSeed(ParameterSet::ML_DSA_87, seed.span());
        auto privateKey = std::make_shared<SshMldsa87P384PrivateKey>(mldsa, ec.get());
        auto publicKey = std::make_shared<SshMldsa87P384PublicKey>(mldsa.publicKey(), ec.get());
        return SshKeyPair(std::move(privateKey), std::move(publicKey));
    } catch (const SshException&) {
        throw;
    } catch (const std::exception& e) {
        throw SshException("Failed to generate ssh-mldsa87-p384 key pair: " + CompositeSignatureUtils::messageOf(e),
                           SshException::INTERNAL_ERROR, std::current_exception());
    }
}

std::vector<std::uint8_t> SshMldsa87P384PrivateKey::sign(std::span<const std::uint8_t> data) const {
    return sign(data, SshMldsa87P384PublicKey::NAME);
}

std::vector<std::uint8_t> SshMldsa87P384PrivateKey::sign(std::span<const std::uint8_t> data,
                                                         std::string_view /*signingAlgorithm*/) const {
    try {
        const std::vector<std::uint8_t> mPrime = CompositeSignatureUtils::constructMPrime(
            CompositeSignatureUtils::prefixBytes(), CompositeSignatureUtils::mldsa87P384Label(), {}, data);
        const std::vector<std::uint8_t> mldsaSignature =
            mldsa_.sign(mPrime, CompositeSignatureUtils::mldsa87P384Label());
        if (mldsaSignature.size() != SshMldsa87P384PublicKey::MLDSA_SIGNATURE_BYTES)
            throw platform::IllegalStateException("ML-DSA-87 signature of " + std::to_string(mldsaSignature.size()) +
                                                  " bytes");

        JCESignature signer = JCESignature::getInstance(JCESignature::SHA384_WITH_ECDSA);
        signer.initSign(ec_.get());
        signer.update(mPrime);
        const std::vector<std::uint8_t> der = signer.sign();

        // SEQUENCE { INTEGER r, INTEGER s }: the tags are skipped, not checked.
        common::util::SimpleASNReader reader(der);
        reader.getByte();
        reader.getLength();
        reader.getByte();
        const BigInteger r = BigInteger::fromMagnitude(reader.getData());
        reader.getByte();
        const BigInteger s = BigInteger::fromMagnitude(reader.getData());

        common::util::ByteArrayWriter writer;
        writer.write(mldsaSignature);
        writer.writeBigInteger(r);
        writer.writeBigInteger(s);
        return writer.toByteArray();
    } catch (const SshException& e) {
        throw platform::IOException("Failed to sign with ssh-mldsa87-p384: " + CompositeSignatureUtils::messageOf(e),
                                    std::current_exception());
    } catch (const std::exception& e) {
        throw platform::IOException("Error signing with ssh-mldsa87-p384: " + CompositeSignatureUtils::messageOf(e),
                                    std::current_exception());
    }
}

bool SshMldsa87P384PrivateKey::equals(const SshPrivateKey& other) const {
    if (&other == this) return true;
    if (typeid(other) != typeid(*this)) return false;
    const auto& that = static_cast<const SshMldsa87P384PrivateKey&>(other);
    const bool sameSeed = CRYPTO_memcmp(seed_.data(), that.seed_.data(), common::mldsa::SEED_BYTES) == 0;
    const bool sameValue =
        CRYPTO_memcmp(scalarOf(privateValue_).data(), scalarOf(that.privateValue_).data(), P384_SCALAR_BYTES) == 0;
    return sameSeed && sameValue;
}

std::size_t SshMldsa87P384PrivateKey::hashCode() const {
    return 31 * EdDSAKeySupport::secretHash(seed_.span()) + EdDSAKeySupport::secretHash(scalarOf(privateValue_).span());
}

}  // namespace common::ssh::components::jce
