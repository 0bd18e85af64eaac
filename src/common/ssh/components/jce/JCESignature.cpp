#include "common/ssh/components/jce/JCESignature.h"

#include <openssl/core_names.h>
#include <openssl/provider.h>

#include <algorithm>
#include <array>
#include <cctype>

#include "common/ssh/components/jce/JCEProvider.h"
#include "common/ssh/components/jce/OpenSslError.h"
#include "common/util/SimpleASNWriter.h"

namespace common::ssh::components::jce {

namespace {

struct Scheme {
    std::string_view name;  // the name as the key types write it
    const char* keyType;    // what the key must be
    const char* signature;  // the OpenSSL signature algorithm
    const char* digest;     // the OpenSSL digest, empty for one-pass schemes
};

constexpr std::array<Scheme, 9> SCHEMES{{
    {JCESignature::SHA1_WITH_RSA, "RSA", "RSA", "SHA1"},
    {JCESignature::SHA256_WITH_RSA, "RSA", "RSA", "SHA2-256"},
    {JCESignature::SHA512_WITH_RSA, "RSA", "RSA", "SHA2-512"},
    {JCESignature::SHA1_WITH_DSA, "DSA", "DSA", "SHA1"},
    {JCESignature::SHA256_WITH_ECDSA, "EC", "ECDSA", "SHA2-256"},
    {JCESignature::SHA384_WITH_ECDSA, "EC", "ECDSA", "SHA2-384"},
    {JCESignature::SHA512_WITH_ECDSA, "EC", "ECDSA", "SHA2-512"},
    {JCESignature::ED25519, "ED25519", "ED25519", ""},
    {JCESignature::ED448, "ED448", "ED448", ""},
}};

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// EVP calls want a valid pointer even for no bytes.
const unsigned char* bytesOf(std::span<const std::uint8_t> data) {
    static const unsigned char none = 0;
    return data.empty() ? &none : data.data();
}

}  // namespace

JCESignature JCESignature::getInstance(std::string_view algorithm) {
    auto scheme = std::find_if(SCHEMES.begin(), SCHEMES.end(),
                               [&](const Scheme& s) { return equalsIgnoreCase(s.name, algorithm); });
    if (scheme == SCHEMES.end()) throw NoSuchAlgorithmException(std::string(algorithm) + " Signature not available");

    const JCEProvider::EngineSource source = JCEProvider::sourceFor(scheme->name);
    common::util::EvpSignaturePtr engine(EVP_SIGNATURE_fetch(nullptr, scheme->signature, source.propertyQuery()));
    ERR_clear_error();
    if (!engine) throw NoSuchAlgorithmException(std::string(scheme->name) + " Signature not available");
    if (*scheme->digest != '\0') {
        EVP_MD* md = EVP_MD_fetch(nullptr, scheme->digest, source.propertyQuery());
        ERR_clear_error();
        if (md == nullptr) throw NoSuchAlgorithmException(std::string(scheme->name) + " Signature not available");
        EVP_MD_free(md);
    }
    std::string provider = OSSL_PROVIDER_get0_name(EVP_SIGNATURE_get0_provider(engine.get()));
    return JCESignature(std::string(scheme->name), scheme->keyType, scheme->digest, source.propertyQueryText,
                        std::move(provider));
}

JCESignature::JCESignature(std::string algorithm, std::string scheme, std::string digest, std::string propertyQuery,
                           std::string provider)
    : algorithm_(std::move(algorithm)),
      scheme_(std::move(scheme)),
      digest_(std::move(digest)),
      propertyQuery_(std::move(propertyQuery)),
      provider_(std::move(provider)) {}

JCESignature::~JCESignature() {
    if (!buffered_.empty()) OPENSSL_cleanse(buffered_.data(), buffered_.size());
}

std::string JCESignature::getProvider() const {
    return provider_;
}

void JCESignature::initSign(EVP_PKEY* privateKey) {
    init(privateKey, Mode::SIGN);
}

void JCESignature::initVerify(EVP_PKEY* publicKey) {
    init(publicKey, Mode::VERIFY);
}

void JCESignature::init(EVP_PKEY* key, Mode mode) {
    mode_ = Mode::NONE;
    if (key == nullptr) throw InvalidKeyException("No key given for " + algorithm_);
    if (EVP_PKEY_is_a(key, scheme_.c_str()) != 1) throw InvalidKeyException("Wrong key type for " + algorithm_);
    common::util::EvpMdCtxPtr ctx(EVP_MD_CTX_new());
    if (!ctx) throw SignatureException(openSslFailure("EVP_MD_CTX_new"));
    const char* digest = digest_.empty() ? nullptr : digest_.c_str();
    const char* query = propertyQuery_.empty() ? nullptr : propertyQuery_.c_str();
    const int ok = mode == Mode::SIGN
                       ? EVP_DigestSignInit_ex(ctx.get(), nullptr, digest, nullptr, query, key, nullptr)
                       : EVP_DigestVerifyInit_ex(ctx.get(), nullptr, digest, nullptr, query, key, nullptr);
    if (ok != 1)
        throw InvalidKeyException(
            openSslFailure(mode == Mode::SIGN ? "EVP_DigestSignInit_ex" : "EVP_DigestVerifyInit_ex"));
    if (EVP_PKEY_up_ref(key) != 1) throw SignatureException(openSslFailure("EVP_PKEY_up_ref"));
    key_.reset(key);
    ctx_ = std::move(ctx);
    if (!buffered_.empty()) OPENSSL_cleanse(buffered_.data(), buffered_.size());
    buffered_.clear();
    mode_ = mode;
}

void JCESignature::update(std::span<const std::uint8_t> data) {
    if (mode_ == Mode::NONE) throw SignatureException(algorithm_ + " signature not initialized");
    if (oneShot()) {
        buffered_.insert(buffered_.end(), data.begin(), data.end());
        return;
    }
    const int ok = mode_ == Mode::SIGN ? EVP_DigestSignUpdate(ctx_.get(), bytesOf(data), data.size())
                                       : EVP_DigestVerifyUpdate(ctx_.get(), bytesOf(data), data.size());
    if (ok != 1)
        throw SignatureException(
            openSslFailure(mode_ == Mode::SIGN ? "EVP_DigestSignUpdate" : "EVP_DigestVerifyUpdate"));
}

std::vector<std::uint8_t> JCESignature::sign() {
    if (mode_ != Mode::SIGN) throw SignatureException(algorithm_ + " signature not initialized for signing");
    mode_ = Mode::NONE;
    std::size_t length = 0;
    std::vector<std::uint8_t> signature;
    if (oneShot()) {
        if (EVP_DigestSign(ctx_.get(), nullptr, &length, bytesOf(buffered_), buffered_.size()) != 1)
            throw SignatureException(openSslFailure("EVP_DigestSign"));
        signature.resize(length);
        if (EVP_DigestSign(ctx_.get(), signature.data(), &length, bytesOf(buffered_), buffered_.size()) != 1)
            throw SignatureException(openSslFailure("EVP_DigestSign"));
    } else {
        if (EVP_DigestSignFinal(ctx_.get(), nullptr, &length) != 1)
            throw SignatureException(openSslFailure("EVP_DigestSignFinal"));
        signature.resize(length);
        if (EVP_DigestSignFinal(ctx_.get(), signature.data(), &length) != 1)
            throw SignatureException(openSslFailure("EVP_DigestSignFinal"));
    }
    signature.resize(length);
    return signature;
}

bool JCESignature::verify(std::span<const std::uint8_t> signature) {
    if (mode_ != Mode::VERIFY) throw SignatureException(algorithm_ + " signature not initialized for verification");
    mode_ = Mode::NONE;
    // OpenSSL answers "invalid" for an RSA signature of the wrong length; callers need to tell
    // that apart (it decides whether a short signature is retried), as other providers do.
    if (scheme_ == "RSA") {
        const int expected = EVP_PKEY_get_size(key_.get());
        if (expected > 0 && signature.size() != static_cast<std::size_t>(expected))
            throw SignatureException("Signature length not correct: got " + std::to_string(signature.size()) +
                                     " but was expecting " + std::to_string(expected));
    }
    const int verdict = oneShot() ? EVP_DigestVerify(ctx_.get(), bytesOf(signature), signature.size(),
                                                     bytesOf(buffered_), buffered_.size())
                                  : EVP_DigestVerifyFinal(ctx_.get(), bytesOf(signature), signature.size());
    if (verdict == 1) {
        ERR_clear_error();
        return true;
    }
    if (verdict == 0) {
        ERR_clear_error();
        return false;
    }
    throw SignatureException(openSslFailure(oneShot() ? "EVP_DigestVerify" : "EVP_DigestVerifyFinal"));
}

std::vector<std::uint8_t> JCESignature::derSignature(std::span<const std::uint8_t> r, std::span<const std::uint8_t> s) {
    common::util::SimpleASNWriter integers;
    integers.writeByte(0x02);
    integers.writeData(r);
    integers.writeByte(0x02);
    integers.writeData(s);
    common::util::SimpleASNWriter sequence;
    sequence.writeByte(0x30);
    sequence.writeData(integers.toByteArray());
    return sequence.toByteArray();
}

}  // namespace common::ssh::components::jce
