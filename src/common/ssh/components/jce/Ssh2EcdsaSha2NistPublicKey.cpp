#include "common/ssh/components/jce/Ssh2EcdsaSha2NistPublicKey.h"

#include <openssl/core_names.h>
#include <openssl/err.h>

#include <functional>

#include "common/logger/Log.h"
#include "common/ssh/SshException.h"
#include "common/ssh/components/SshKeyFingerprint.h"
#include "common/ssh/components/jce/ECUtils.h"
#include "common/ssh/components/jce/JCEExceptions.h"
#include "common/ssh/components/jce/JCEKeyFactory.h"
#include "common/ssh/components/jce/JCESignature.h"
#include "common/util/BigInteger.h"
#include "common/util/ByteArrayReader.h"
#include "common/util/ByteArrayWriter.h"
#include "platform/Errors.h"

namespace common::ssh::components::jce {

using common::logger::Log;
using common::util::BigInteger;
using common::util::ByteArrayReader;
using common::util::ByteArrayWriter;
using common::util::EvpPkeyPtr;

namespace {

// A generated pair arrives as one provider key; the public key must not carry the private half.
EvpPkeyPtr publicKeyOf(EVP_PKEY* key) {
    if (key == nullptr || EVP_PKEY_is_a(key, "EC") != 1) throw InvalidKeyException("Not an EC key");
    if (JCEKeyFactory::getNumber(key, OSSL_PKEY_PARAM_PRIV_KEY))
        return ECUtils::createPublicKey(ECUtils::getPoint(*key), *ECUtils::getParameters(*key));
    return JCEKeyFactory::share(key);
}

// An mpint of the signature blob; unlike the wire reader's, an empty one is refused.
BigInteger readSignatureInteger(ByteArrayReader& reader) {
    const std::vector<std::uint8_t> bytes = reader.readBinaryString();
    if (bytes.empty()) throw platform::NumberFormatException("Zero length BigInteger");
    return BigInteger::fromTwosComplement(bytes);
}

// SEQUENCE { INTEGER r, INTEGER s } with each value in its minimal two's-complement form.
std::vector<std::uint8_t> derSignature(const BigInteger& r, const BigInteger& s) {
    return JCESignature::derSignature(r.toTwosComplement(), s.toTwosComplement());
}

}  // namespace

const Ssh2EcdsaSha2NistPublicKey::Curve& Ssh2EcdsaSha2NistPublicKey::curveFor(std::string_view curveName) {
    for (const Curve* curve : {&NISTP256, &NISTP384, &NISTP521})
        for (std::string_view name : curve->acceptedNames)
            if (!name.empty() && name == curveName) return *curve;
    throw platform::IOException("Unsupported curve name " + std::string(curveName));
}

Ssh2EcdsaSha2NistPublicKey::Ssh2EcdsaSha2NistPublicKey(EVP_PKEY* key, std::string_view curveName)
    : curve_(&curveFor(curveName)), pub_(publicKeyOf(key)) {}

std::vector<std::uint8_t> Ssh2EcdsaSha2NistPublicKey::getEncoded() const {
    try {
        const std::string_view name = curve_->algorithm;
        ByteArrayWriter writer;
        writer.writeString(name);
        writer.writeString(name.substr(name.rfind('-') + 1));
        writer.writeBinaryString(getPublicOctet());
        return writer.toByteArray();
    } catch (const std::exception&) {
        throw SshException("Failed to encode public key", SshException::INTERNAL_ERROR);
    }
}

std::string Ssh2EcdsaSha2NistPublicKey::getFingerprint() const {
    return SshKeyFingerprint::getFingerprint(getEncoded(), SshKeyFingerprint::SHA256_FINGERPRINT);
}

void Ssh2EcdsaSha2NistPublicKey::init(std::span<const std::uint8_t> blob) {
    try {
        ByteArrayReader reader(blob);
        reader.readBinaryString();  // the algorithm name, not compared
        reader.readBinaryString();  // the curve identifier, not compared
        const std::vector<std::uint8_t> q = reader.readBinaryString();
        const common::util::EcGroupPtr params = getCurveParams(curve_->providerCurve);
        const auto point = ECUtils::fromByteArray(q, *params);
        if (!point) throw InvalidKeyException("The point is not an uncompressed point of " + getCurve());
        pub_ = ECUtils::createPublicKey(*point, *params);
    } catch (const std::exception&) {
        Log::error("Failed to decode public key blob", std::current_exception());
        throw SshException("Failed to decode public key blob", SshException::INTERNAL_ERROR);
    }
}

std::string Ssh2EcdsaSha2NistPublicKey::test() {
    try {
        const std::string provider = JCEKeyFactory::getInstance("EC").getProvider();
        static_cast<void>(JCESignature::getInstance(curve_->verifyAlgorithm));
        return provider;
    } catch (const NoSuchAlgorithmException& e) {
        throw platform::IllegalStateException(e.what(), std::current_exception());
    }
}

bool Ssh2EcdsaSha2NistPublicKey::verifySignature(std::span<const std::uint8_t> signature,
                                                 std::span<const std::uint8_t> data) const {
    try {
        ByteArrayReader reader(signature);
        const std::uint32_t length = reader.readInt();
        std::vector<std::uint8_t> blob;
        if (length == curve_->algorithm.size()) {
            std::vector<std::uint8_t> name(length);
            const std::ptrdiff_t got = reader.read(name);
            name.resize(got < 0 ? 0 : static_cast<std::size_t>(got));
            if (std::string_view(reinterpret_cast<const char*>(name.data()), name.size()) != curve_->algorithm)
                throw SshException("The encoded signature is not ECDSA", SshException::INTERNAL_ERROR);
            blob = reader.readBinaryString();
        } else {
            blob.assign(signature.begin(), signature.end());
        }
        ByteArrayReader values(blob);
        const BigInteger r = readSignatureInteger(values);
        const BigInteger s = readSignatureInteger(values);

        JCESignature verifier = JCESignature::getInstance(curve_->verifyAlgorithm);
        verifier.initVerify(pub_.get());
        verifier.update(data);
        return verifier.verify(derSignature(r, s));
    } catch (const std::exception&) {
        throw SshException(std::current_exception(), SshException::CRYPTO_PROVIDER_FAILURE);
    }
}

bool Ssh2EcdsaSha2NistPublicKey::equals(const SshPublicKey& other) const {
    if (&other == this) return true;
    const auto* that = dynamic_cast<const Ssh2EcdsaSha2NistPublicKey*>(&other);
    if (that == nullptr) return false;
    if (!pub_ || !that->pub_) return !pub_ && !that->pub_;
    const int same = EVP_PKEY_eq(pub_.get(), that->pub_.get());
    ERR_clear_error();
    return same == 1;
}

std::size_t Ssh2EcdsaSha2NistPublicKey::hashCode() const {
    if (!pub_) return 31;
    // Our own uncompressed encoding, so equal keys hash alike whatever form the provider keeps.
    try {
        const std::vector<std::uint8_t> point = getPublicOctet();
        return 31 + std::hash<std::string_view>{}(
                        std::string_view(reinterpret_cast<const char*>(point.data()), point.size()));
    } catch (const std::exception&) {
        return 31;
    }
}

common::util::EcGroupPtr Ssh2EcdsaSha2NistPublicKey::getCurveParams(std::string_view curveName) {
    try {
        return ECUtils::getNamedCurve(curveName);
    } catch (const std::exception&) {
        throw platform::IllegalStateException("Failed to get curve parameters for " + std::string(curveName),
                                              std::current_exception());
    }
}

std::vector<std::uint8_t> Ssh2EcdsaSha2NistPublicKey::getPublicOctet() const {
    if (!pub_) throw platform::IllegalStateException("The " + getAlgorithm() + " key is not set");
    const common::util::EcGroupPtr params = ECUtils::getParameters(*pub_);
    auto octets = ECUtils::toByteArray(ECUtils::getPoint(*pub_), *params);
    if (!octets) throw platform::IllegalStateException("The public point does not fit its curve");
    return std::move(*octets);
}

}  // namespace common::ssh::components::jce
