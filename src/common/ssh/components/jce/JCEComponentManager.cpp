#include "common/ssh/components/jce/JCEComponentManager.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <array>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "common/logger/Log.h"
#include "common/ssh/SshException.h"
#include "common/ssh/components/NoneCipherFactory.h"
#include "common/ssh/components/NoneHmacFactory.h"
#include "common/ssh/components/jce/AES128Cbc.h"
#include "common/ssh/components/jce/AES128Ctr.h"
#include "common/ssh/components/jce/AES128GcmFactory.h"
#include "common/ssh/components/jce/AES192Cbc.h"
#include "common/ssh/components/jce/AES192Ctr.h"
#include "common/ssh/components/jce/AES256Cbc.h"
#include "common/ssh/components/jce/AES256Ctr.h"
#include "common/ssh/components/jce/AES256GcmFactory.h"
#include "common/ssh/components/jce/AbstractDigest.h"
#include "common/ssh/components/jce/AbstractHmac.h"
#include "common/ssh/components/jce/AbstractJCECipher.h"
#include "common/ssh/components/jce/ArcFour.h"
#include "common/ssh/components/jce/ArcFour128.h"
#include "common/ssh/components/jce/ArcFour256.h"
#include "common/ssh/components/jce/BlowfishCbc.h"
#include "common/ssh/components/jce/ChaCha20Poly1305Factory.h"
#include "common/ssh/components/jce/HmacMD596Factory.h"
#include "common/ssh/components/jce/HmacMD5ETMFactory.h"
#include "common/ssh/components/jce/HmacMD5Factory.h"
#include "common/ssh/components/jce/HmacRipeMd160ETMFactory.h"
#include "common/ssh/components/jce/HmacRipeMd160Factory.h"
#include "common/ssh/components/jce/HmacSha196Factory.h"
#include "common/ssh/components/jce/HmacSha1ETMFactory.h"
#include "common/ssh/components/jce/HmacSha1Factory.h"
#include "common/ssh/components/jce/HmacSha256ETMFactory.h"
#include "common/ssh/components/jce/HmacSha256Factory.h"
#include "common/ssh/components/jce/HmacSha256_96Factory.h"
#include "common/ssh/components/jce/HmacSha256_at_ssh_dot_comFactory.h"
#include "common/ssh/components/jce/HmacSha512ETMFactory.h"
#include "common/ssh/components/jce/HmacSha512Factory.h"
#include "common/ssh/components/jce/HmacSha512_96Factory.h"
#include "common/ssh/components/jce/JCEExceptions.h"
#include "common/ssh/components/jce/JCEProvider.h"
#include "common/ssh/components/jce/MD5DigestFactory.h"
#include "common/ssh/components/jce/OpenSshEcdsaSha2Nist256Certificate.h"
#include "common/ssh/components/jce/OpenSshEcdsaSha2Nist384Certificate.h"
#include "common/ssh/components/jce/OpenSshEcdsaSha2Nist521Certificate.h"
#include "common/ssh/components/jce/OpenSshEd25519Certificate.h"
#include "common/ssh/components/jce/OpenSshRsaCertificate.h"
#include "common/ssh/components/jce/OpenSshRsaSha256Certificate.h"
#include "common/ssh/components/jce/OpenSshRsaSha512Certificate.h"
#include "common/ssh/components/jce/OpenSslError.h"
#include "common/ssh/components/jce/SHA1DigestFactory.h"
#include "common/ssh/components/jce/SHA256DigestFactory.h"
#include "common/ssh/components/jce/SHA384DigestFactory.h"
#include "common/ssh/components/jce/SHA512DigestFactory.h"
#include "common/ssh/components/jce/SecureRND.h"
#include "common/ssh/components/jce/Ssh2DsaPublicKeyFactory.h"
#include "common/ssh/components/jce/Ssh2EcdsaSha2Nist256PublicKeyFactory.h"
#include "common/ssh/components/jce/Ssh2EcdsaSha2Nist384PublicKeyFactory.h"
#include "common/ssh/components/jce/Ssh2EcdsaSha2Nist521PublicKeyFactory.h"
#include "common/ssh/components/jce/Ssh2EcdsaSha2NistPrivateKey.h"
#include "common/ssh/components/jce/Ssh2EcdsaSha2NistPublicKey.h"
#include "common/ssh/components/jce/Ssh2RsaPublicKeyFactory.h"
#include "common/ssh/components/jce/Ssh2RsaPublicKeySHA256Factory.h"
#include "common/ssh/components/jce/Ssh2RsaPublicKeySHA512Factory.h"
#include "common/ssh/components/jce/SshEd25519PrivateKeyJCE.h"
#include "common/ssh/components/jce/SshEd25519PublicKeyJCE.h"
#include "common/ssh/components/jce/SshEd25519PublicKeyJCEFactory.h"
#include "common/ssh/components/jce/SshEd448PrivateKeyJCE.h"
#include "common/ssh/components/jce/SshEd448PublicKeyJCE.h"
#include "common/ssh/components/jce/SshEd448PublicKeyJCEFactory.h"
#include "common/ssh/components/jce/SshMldsa44Ed25519PublicKey.h"
#include "common/ssh/components/jce/SshMldsa87P384PublicKey.h"
#include "common/ssh/components/jce/TripleDesCbc.h"
#include "common/ssh/components/jce/TripleDesCtr.h"
#include "common/ssh/components/jce/Umac128Factory.h"
#include "common/ssh/components/jce/Umac128OpenSshEtmFactory.h"
#include "common/ssh/components/jce/Umac128OpenSshFactory.h"
#include "common/ssh/components/jce/Umac32Factory.h"
#include "common/ssh/components/jce/Umac32OpenSshEtmFactory.h"
#include "common/ssh/components/jce/Umac32OpenSshFactory.h"
#include "common/ssh/components/jce/Umac64Factory.h"
#include "common/ssh/components/jce/Umac64OpenSshEtmFactory.h"
#include "common/ssh/components/jce/Umac64OpenSshFactory.h"
#include "common/ssh/components/jce/Umac96Factory.h"
#include "common/ssh/components/jce/Umac96OpenSshEtmFactory.h"
#include "common/ssh/components/jce/Umac96OpenSshFactory.h"
#include "common/util/OpenSslPtr.h"
#include "platform/Errors.h"

namespace common::ssh::components::jce {

using common::logger::Log;
using common::util::BigInteger;
using common::util::EvpPkeyCtxPtr;
using common::util::EvpPkeyPtr;

namespace {

constexpr std::string_view NATIVE_BUILD_MESSAGE = "Leaving provider configuration as running a native build.";
constexpr std::string_view RSA_NOT_CRT = "RSA key generation requires RSAPrivateCrtKey as private key type.";
// Bytes of key and IV material the cipher self-test offers; every cipher takes what it needs.
constexpr std::size_t CIPHER_TEST_BYTES = 1024;
// Bytes of (zero) key material the MAC self-test offers.
constexpr std::size_t MAC_TEST_BYTES = 1024;

// Installed when this object file is part of the program, so that the first getInstance builds
// the default manager without the program naming it.
[[maybe_unused]] const bool installedAtStartUp = [] {
    JCEComponentManager::install();
    return true;
}();

template <typename T>
std::string firstName(const ComponentInstanceFactory<T>& factory) {
    auto keys = factory.getKeys();
    if (keys.empty()) throw platform::IllegalStateException("A component factory serves no names");
    return std::move(keys.front());
}

// The factory's first name when it serves one and the manager lets it be registered; else none.
template <typename T>
std::optional<std::string> registrableName(const ComponentManager& manager,
                                           const ComponentInstanceFactory<T>& factory) {
    try {
        std::string name = firstName(factory);
        if (manager.isEnabled(factory, name)) return name;
    } catch (const std::exception&) {
        // A factory that cannot even name itself is left out like a disabled one.
    }
    return std::nullopt;
}

std::string messageOf(const std::exception& e) {
    return e.what();
}

template <typename Factory>
std::shared_ptr<const Factory> make() {
    return std::make_shared<const Factory>();
}

// A context for generating keys of an OpenSSL key type, ready for its parameters. A provider
// without the generator throws SshException(INTERNAL_ERROR) carrying NoSuchAlgorithmException.
EvpPkeyCtxPtr keyGenerator(const char* keyType, const char* propertyQuery, std::string_view algorithm) {
    EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, keyType, propertyQuery));
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1) {
        const std::string failure = openSslFailure("EVP_PKEY_keygen_init");
        throw SshException(std::make_exception_ptr(
            NoSuchAlgorithmException(std::string(algorithm) + " KeyPairGenerator not available: " + failure)));
    }
    return ctx;
}

EvpPkeyPtr generate(EVP_PKEY_CTX* ctx) {
    EVP_PKEY* raw = nullptr;
    if (EVP_PKEY_generate(ctx, &raw) != 1 || raw == nullptr) {
        EVP_PKEY_free(raw);
        throw GeneralSecurityException(openSslFailure("EVP_PKEY_generate"));
    }
    return EvpPkeyPtr(raw);
}

}  // namespace

extern "C" void tolvane_jce_default_component_manager() {
    JCEComponentManager::install();
}

JCEComponentManager::JCEComponentManager() {
    // The provider table is left empty in this build; enabling providers is not this class's job.
    Log::info(NATIVE_BUILD_MESSAGE);
}

void JCEComponentManager::install() {
    try {
        ComponentManager::setDefaultFactory([] { return std::make_unique<JCEComponentManager>(); });
    } catch (const platform::IllegalStateException&) {
        // The process-wide manager exists already; its registries have been handed out.
    }
}

JCEComponentManager& JCEComponentManager::getDefaultInstance() {
    ComponentManager& manager = ComponentManager::getInstance();
    auto* jce = dynamic_cast<JCEComponentManager*>(&manager);
    if (jce == nullptr)
        throw platform::IllegalStateException("The process-wide component manager is not the default manager");
    return *jce;
}

SecureRandom& JCEComponentManager::getSecureRandom() {
    return JCEProvider::getSecureRandom();
}

std::optional<std::string> JCEComponentManager::getProviderForAlgorithm(std::string_view name) {
    return JCEProvider::getProviderForAlgorithm(name);
}

std::unique_ptr<SecureRandom> JCEComponentManager::getRND() {
    return std::make_unique<SecureRND>();
}

JCEComponentManager::FactoryList<SshCipher> JCEComponentManager::cipherFactories() {
    return {
        make<NoneCipherFactory>(),
        make<AES128Cbc::AES128CbcFactory>(),
        make<AES128Ctr::AES128CtrFactory>(),
        make<AES128GcmFactory>(),
        make<AES192Cbc::AES192CbcFactory>(),
        make<AES192Ctr::AES192CtrFactory>(),
        make<AES256Cbc::AES256CbcFactory>(),
        make<AES256Ctr::AES256CtrFactory>(),
        make<AES256GcmFactory>(),
        make<ArcFour::ArcFourFactory>(),
        make<ArcFour128::ArcFour128Factory>(),
        make<ArcFour256::ArcFour256Factory>(),
        make<BlowfishCbc::BlowfishCbcFactory>(),
        make<TripleDesCbc::TripleDesCbcFactory>(),
        make<TripleDesCtr::TripleDesCtrFactory>(),
        make<ChaCha20Poly1305Factory>(),
    };
}

JCEComponentManager::FactoryList<SshHmac> JCEComponentManager::hmacFactories() {
    return {
        make<NoneHmacFactory>(),         make<HmacMD5Factory>(),
        make<HmacMD596Factory>(),        make<HmacMD5ETMFactory>(),
        make<HmacRipeMd160Factory>(),    make<HmacRipeMd160ETMFactory>(),
        make<HmacSha1Factory>(),         make<HmacSha196Factory>(),
        make<HmacSha1ETMFactory>(),      make<HmacSha256Factory>(),
        make<HmacSha256_96Factory>(),    make<HmacSha256_at_ssh_dot_comFactory>(),
        make<HmacSha256ETMFactory>(),    make<HmacSha512Factory>(),
        make<HmacSha512_96Factory>(),    make<HmacSha512ETMFactory>(),
        make<Umac32Factory>(),           make<Umac64Factory>(),
        make<Umac96Factory>(),           make<Umac128Factory>(),
        make<Umac32OpenSshFactory>(),    make<Umac64OpenSshFactory>(),
        make<Umac96OpenSshFactory>(),    make<Umac128OpenSshFactory>(),
        make<Umac32OpenSshEtmFactory>(), make<Umac64OpenSshEtmFactory>(),
        make<Umac96OpenSshEtmFactory>(), make<Umac128OpenSshEtmFactory>(),
    };
}

JCEComponentManager::FactoryList<SshPublicKey> JCEComponentManager::publicKeyFactories() {
    return {
        make<OpenSshEcdsaSha2Nist256Certificate::OpenSshEcdsaSha2Nist256CertificateFactory>(),
        make<OpenSshEcdsaSha2Nist384Certificate::OpenSshEcdsaSha2Nist384CertificateFactory>(),
        make<OpenSshEcdsaSha2Nist521Certificate::OpenSshEcdsaSha2Nist521CertificateFactory>(),
        make<OpenSshEd25519Certificate::OpenSshEd25519CertificateFactory>(),
        make<OpenSshRsaCertificate::OpenSshRsaCertificateFactory>(),
        make<OpenSshRsaSha256Certificate::OpenSshRsaSha256CertificateFactory>(),
        make<OpenSshRsaSha512Certificate::OpenSshRsaSha512CertificateFactory>(),
        make<Ssh2DsaPublicKeyFactory>(),
        make<Ssh2EcdsaSha2Nist256PublicKeyFactory>(),
        make<Ssh2EcdsaSha2Nist384PublicKeyFactory>(),
        make<Ssh2EcdsaSha2Nist521PublicKeyFactory>(),
        make<Ssh2RsaPublicKeyFactory>(),
        make<Ssh2RsaPublicKeySHA256Factory>(),
        make<Ssh2RsaPublicKeySHA512Factory>(),
        make<SshEd448PublicKeyJCEFactory>(),
        make<SshEd25519PublicKeyJCEFactory>(),
        // Off by default: listed so that switching them on is all it takes to register them.
        make<SshMldsa44Ed25519PublicKey::SshMldsa44Ed25519PublicKeyFactory>(),
        make<SshMldsa87P384PublicKey::SshMldsa87P384PublicKeyFactory>(),
    };
}

JCEComponentManager::FactoryList<Digest> JCEComponentManager::digestFactories() {
    return {
        make<MD5DigestFactory>(),    make<SHA1DigestFactory>(),   make<SHA256DigestFactory>(),
        make<SHA384DigestFactory>(), make<SHA512DigestFactory>(),
    };
}

void JCEComponentManager::initializeSsh2CipherFactory(ComponentFactory<SshCipher>& ciphers) {
    for (auto& factory : cipherFactories())
        if (testJCECipher(*factory)) ciphers.add(std::move(factory));
}

void JCEComponentManager::initializeHmacFactory(ComponentFactory<SshHmac>& hmacs) {
    for (auto& factory : hmacFactories())
        if (testHMac(*factory)) hmacs.add(std::move(factory));
}

void JCEComponentManager::initializePublicKeyFactory(ComponentFactory<SshPublicKey>& publicKeys) {
    for (auto& factory : publicKeyFactories())
        if (testPublicKey(*factory)) publicKeys.add(std::move(factory));
}

void JCEComponentManager::initializeDigestFactory(ComponentFactory<Digest>& digests) {
    for (auto& factory : digestFactories())
        if (testDigest(*factory)) digests.add(std::move(factory));
}

bool JCEComponentManager::testJCECipher(const SshCipherFactory& factory) const {
    const auto enabled = registrableName(*this, factory);
    if (!enabled) return false;
    const std::string& name = *enabled;
    std::array<std::uint8_t, CIPHER_TEST_BYTES> material{};
    try {
        std::unique_ptr<SshCipher> cipher = factory.create();
        JCEProvider::getSecureRandom().nextBytes(material);
        cipher->init(SshCipher::ENCRYPT_MODE, material, material);
        OPENSSL_cleanse(material.data(), material.size());
        if (Log::isInfoEnabled()) {
            if (const auto* provided = dynamic_cast<const AbstractJCECipher*>(cipher.get()))
                Log::info("   {} will be supported using JCE Provider {}", name,
                          provided->getProvider().value_or("null"));
        }
        return true;
    } catch (const std::exception& e) {
        OPENSSL_cleanse(material.data(), material.size());
        if (Log::isInfoEnabled()) Log::info("   {} WILL NOT be supported: {}", name, messageOf(e));
        return false;
    }
}

bool JCEComponentManager::testHMac(const SshHmacFactory& factory) const {
    const auto enabled = registrableName(*this, factory);
    if (!enabled) return false;
    const std::string& name = *enabled;
    try {
        std::unique_ptr<SshHmac> mac = factory.create();
        const std::array<std::uint8_t, MAC_TEST_BYTES> zeros{};
        mac->init(zeros);
        if (Log::isInfoEnabled()) {
            if (const auto* provided = dynamic_cast<const AbstractHmac*>(mac.get()))
                Log::info("   {} will be supported using JCE Provider {}", name,
                          provided->getProvider().value_or("null"));
            else
                Log::info("   {} will be supported", name);
        }
        return true;
    } catch (const std::exception& e) {
        if (Log::isInfoEnabled()) Log::info("   {} WILL NOT be supported: {}", name, messageOf(e));
        return false;
    }
}

bool JCEComponentManager::testPublicKey(const SshPublicKeyFactory& factory) const {
    try {
        const std::string name = firstName(factory);
        if (!isEnabled(factory, name)) return false;
        std::unique_ptr<SshPublicKey> key = factory.create();
        const std::string provider = key->test();
        if (Log::isInfoEnabled()) Log::info("   {} will be supported using JCE Provider {}", name, provider);
        return true;
    } catch (const std::exception&) {
        // A key type the provider cannot serve is left out without a line.
        return false;
    }
}

bool JCEComponentManager::testDigest(const DigestFactory& factory) const {
    const auto enabled = registrableName(*this, factory);
    if (!enabled) return false;
    const std::string& name = *enabled;
    std::unique_ptr<Digest> digest;
    try {
        digest = factory.create();
        if (Log::isInfoEnabled()) {
            const auto* provided = dynamic_cast<const AbstractDigest*>(digest.get());
            Log::info("   {} will be supported using JCE Provider {}", name,
                      provided != nullptr ? provided->getProvider() : std::string("null"));
        }
        return true;
    } catch (const std::exception& e) {
        if (Log::isInfoEnabled()) {
            std::optional<std::string> provider;
            if (const auto* provided = dynamic_cast<const AbstractDigest*>(digest.get())) {
                try {
                    provider = provided->getProvider();
                } catch (const std::exception&) {
                    // the provider is unknown too: the shorter line follows
                }
            }
            if (provider)
                Log::info("   {} WILL NOT be supported from JCE Provider {}: {}", name, *provider, messageOf(e));
            else
                Log::info("   {} WILL NOT be supported: {}", name, messageOf(e));
        }
        return false;
    }
}

std::unique_ptr<Ssh2RsaPublicKey> JCEComponentManager::createRsaPublicKey(const BigInteger& modulus,
                                                                          const BigInteger& publicExponent) const {
    return std::make_unique<Ssh2RsaPublicKey>(modulus, publicExponent);
}

std::unique_ptr<Ssh2RsaPrivateKey> JCEComponentManager::createRsaPrivateKey(const BigInteger& modulus,
                                                                            const BigInteger& privateExponent,
                                                                            const BigInteger& publicExponent) const {
    return std::make_unique<Ssh2RsaPrivateKey>(modulus, privateExponent, publicExponent);
}

std::unique_ptr<Ssh2RsaPrivateCrtKey> JCEComponentManager::createRsaPrivateCrtKey(
    const BigInteger& modulus, const BigInteger& publicExponent, const BigInteger& privateExponent,
    const BigInteger& primeP, const BigInteger& primeQ, const BigInteger& primeExponentP,
    const BigInteger& primeExponentQ, const BigInteger& crtCoefficient) const {
    return std::make_unique<Ssh2RsaPrivateCrtKey>(modulus, publicExponent, privateExponent, primeP, primeQ,
                                                  primeExponentP, primeExponentQ, crtCoefficient);
}

std::unique_ptr<Ssh2DsaPublicKey> JCEComponentManager::createDsaPublicKey(const BigInteger& p, const BigInteger& q,
                                                                          const BigInteger& g,
                                                                          const BigInteger& y) const {
    return std::make_unique<Ssh2DsaPublicKey>(p, q, g, y);
}

std::unique_ptr<Ssh2DsaPrivateKey> JCEComponentManager::createDsaPrivateKey(const BigInteger& p, const BigInteger& q,
                                                                            const BigInteger& g, const BigInteger& x,
                                                                            const BigInteger& y) const {
    return std::make_unique<Ssh2DsaPrivateKey>(p, q, g, x, y);
}

SshKeyPair JCEComponentManager::generateRsaKeyPair(int bits, int /*version*/) const {
    const JCEProvider::EngineSource source = JCEProvider::sourceFor("RSA");
    EvpPkeyCtxPtr ctx = keyGenerator("RSA", source.propertyQuery(), "RSA");
    // A size the provider refuses is its own failure and passes as it is.
    if (EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), bits) != 1)
        throw InvalidAlgorithmParameterException(openSslFailure("EVP_PKEY_CTX_set_rsa_keygen_bits"));
    EvpPkeyPtr key = generate(ctx.get());
    std::shared_ptr<Ssh2RsaPrivateCrtKey> privateKey;
    try {
        privateKey = std::make_shared<Ssh2RsaPrivateCrtKey>(key.get());
    } catch (const InvalidKeyException&) {
        throw SshException(std::string(RSA_NOT_CRT), SshException::CRYPTO_PROVIDER_FAILURE);
    }
    return SshKeyPair(std::move(privateKey), std::make_shared<Ssh2RsaPublicKey>(key.get()));
}

SshKeyPair JCEComponentManager::generateEcdsaKeyPair(int bits) const {
    // The standard curve name, and OpenSSL's name for the same group.
    const char* curve = nullptr;
    const char* group = nullptr;
    switch (bits) {
        case 256:
            curve = "secp256r1", group = "prime256v1";
            break;
        case 384:
            curve = "secp384r1", group = "secp384r1";
            break;
        case 521:
            curve = "secp521r1", group = "secp521r1";
            break;
        default:
            throw SshException("Unsupported size " + std::to_string(bits) + " for ECDSA key (256,384,521 supported)",
                               SshException::ILLEGAL_USAGE);
    }
    try {
        EvpPkeyCtxPtr ctx = keyGenerator("EC", nullptr, "EC");
        if (EVP_PKEY_CTX_set_group_name(ctx.get(), group) != 1)
            throw InvalidAlgorithmParameterException(openSslFailure("EVP_PKEY_CTX_set_group_name"));
        EvpPkeyPtr key = generate(ctx.get());
        return SshKeyPair(std::make_shared<Ssh2EcdsaSha2NistPrivateKey>(key.get(), curve),
                          std::make_shared<Ssh2EcdsaSha2NistPublicKey>(key.get(), curve));
    } catch (const SshException&) {
        throw;
    } catch (const std::exception&) {
        throw SshException(std::current_exception());
    }
}

SshKeyPair JCEComponentManager::generateEd25519KeyPair() const {
    EvpPkeyCtxPtr ctx = keyGenerator("ED25519", nullptr, "Ed25519");
    EvpPkeyPtr key = generate(ctx.get());
    return SshKeyPair(std::make_shared<SshEd25519PrivateKeyJCE>(key.get()),
                      std::make_shared<SshEd25519PublicKeyJCE>(key.get()));
}

SshKeyPair JCEComponentManager::generateEd448KeyPair() const {
    EvpPkeyCtxPtr ctx = keyGenerator("ED448", nullptr, "Ed448");
    EvpPkeyPtr key = generate(ctx.get());
    return SshKeyPair(std::make_shared<SshEd448PrivateKeyJCE>(key.get()),
                      std::make_shared<SshEd448PublicKeyJCE>(key.get()));
}

}  // namespace common::ssh::components::jce
