#include "common/ssh/components/jce/Ssh2DsaPublicKey.h"

#include <openssl/core_names.h>

#include <functional>
#include <typeinfo>

#include "common/logger/Log.h"
#include "common/ssh/SshException.h"
#include "common/ssh/components/SshKeyFingerprint.h"
#include "common/ssh/components/jce/JCEKeyFactory.h"
#include "common/ssh/components/jce/JCESignature.h"
#include "common/util/ByteArrayReader.h"
#include "common/util/ByteArrayWriter.h"
#include "common/util/Utils.h"
#include "platform/Errors.h"

namespace common::ssh::components::jce {

using common::logger::Log;
using common::util::BigInteger;

namespace {

// DER INTEGER content of an unsigned big-endian number: minimal two's complement, 00 for zero.
std::vector<std::uint8_t> integerContent(std::span<const std::uint8_t> magnitude) {
    return BigInteger::fromMagnitude(magnitude).toTwosComplement();
}

}  // namespace

Ssh2DsaPublicKey::Ssh2DsaPublicKey(const BigInteger& p, const BigInteger& q, const BigInteger& g, const BigInteger& y)
    : pub_(JCEKeyFactory::getInstance("DSA").generatePublic({{OSSL_PKEY_PARAM_FFC_P, p},
                                                             {OSSL_PKEY_PARAM_FFC_Q, q},
                                                             {OSSL_PKEY_PARAM_FFC_G, g},
                                                             {OSSL_PKEY_PARAM_PUB_KEY, y}})) {}

std::string Ssh2DsaPublicKey::getAlgorithm() const {
    return std::string(NAME);
}

std::int32_t Ssh2DsaPublicKey::getPriority() const {
    return 0;
}

SecurityLevel Ssh2DsaPublicKey::getSecurityLevel() const {
    return SecurityLevel::WEAK;
}

int Ssh2DsaPublicKey::getBitLength() const {
    return EVP_PKEY_get_bits(requireKey());
}

std::vector<std::uint8_t> Ssh2DsaPublicKey::getEncoded() const {
    try {
        common::util::ByteArrayWriter writer;
        writer.writeString(NAME);
        writer.writeBigInteger(getP());
        writer.writeBigInteger(getQ());
        writer.writeBigInteger(getG());
        writer.writeBigInteger(getY());
        return writer.toByteArray();
    } catch (const std::exception&) {
        throw SshException("Failed to encoded DSA key", SshException::INTERNAL_ERROR, std::current_exception());
    }
}

std::string Ssh2DsaPublicKey::getEncodingAlgorithm() const {
    return std::string(NAME);
}

std::string Ssh2DsaPublicKey::getFingerprint() const {
    return SshKeyFingerprint::getFingerprint(getEncoded(), SshKeyFingerprint::SHA256_FINGERPRINT);
}

std::string Ssh2DsaPublicKey::getSigningAlgorithm() const {
    return std::string(NAME);
}

void Ssh2DsaPublicKey::init(std::span<const std::uint8_t> blob) {
    try {
        common::util::ByteArrayReader reader(blob);
        if (reader.readString() != NAME) throw SshException("The encoded key is not DSA", SshException::INTERNAL_ERROR);
        const BigInteger p = reader.readBigInteger();
        const BigInteger q = reader.readBigInteger();
        const BigInteger g = reader.readBigInteger();
        const BigInteger y = reader.readBigInteger();
        pub_ = JCEKeyFactory::getInstance("DSA").generatePublic({{OSSL_PKEY_PARAM_FFC_P, p},
                                                                 {OSSL_PKEY_PARAM_FFC_Q, q},
                                                                 {OSSL_PKEY_PARAM_FFC_G, g},
                                                                 {OSSL_PKEY_PARAM_PUB_KEY, y}});
    } catch (const std::exception&) {
        throw SshException("Failed to obtain DSA key instance from JCE", SshException::INTERNAL_ERROR,
                           std::current_exception());
    }
}

std::string Ssh2DsaPublicKey::test() {
    try {
        JCEKeyFactory factory = JCEKeyFactory::getInstance("DSA");
        JCESignature::getInstance(JCESignature::SHA1_WITH_DSA);
        return factory.getProvider();
    } catch (const GeneralSecurityException& e) {
        throw platform::IllegalStateException(e.what(), std::current_exception());
    }
}

bool Ssh2DsaPublicKey::verifySignature(std::span<const std::uint8_t> signature,
                                       std::span<const std::uint8_t> data) const {
    try {
        std::vector<std::uint8_t> bare;
        // The bare sizes of 160-, 224- and 256-bit q; anything else must be the full form.
        if (signature.size() == 40 || signature.size() == 56 || signature.size() == 64) {
            bare.assign(signature.begin(), signature.end());
        } else {
            common::util::ByteArrayReader reader(signature);
            const std::vector<std::uint8_t> name = reader.readBinaryString();
            if (std::string_view(reinterpret_cast<const char*>(name.data()), name.size()) != NAME)
                throw SshException("The encoded signature is not DSA", SshException::INTERNAL_ERROR);
            bare = reader.readBinaryString();
        }

        const std::size_t half = bare.size() / 2;
        const std::span<const std::uint8_t> all(bare);
        const std::vector<std::uint8_t> r = integerContent(all.first(half));
        const std::vector<std::uint8_t> s = integerContent(all.subspan(half));

        const std::vector<std::uint8_t> encoded = JCESignature::derSignature(r, s);

        JCESignature engine = JCESignature::getInstance(JCESignature::SHA1_WITH_DSA);
        engine.initVerify(requireKey());
        engine.update(data);

        if (Log::isDebugEnabled()) {
            using common::util::Utils;
            Log::debug("Encoded Signature: {}", Utils::bytesToHex(encoded, 0, encoded.size(), 0, false, false));
            Log::debug("R: {} len={} numSize={}", Utils::bytesToHex(r, 0, r.size(), 0, false, false), r.size(), half);
            Log::debug("S: {} len={} numSize={}", Utils::bytesToHex(s, 0, s.size(), 0, false, false), s.size(), half);
        }
        return engine.verify(encoded);
    } catch (...) {
        throw SshException(std::nullopt, SshException::CRYPTO_PROVIDER_FAILURE, std::current_exception());
    }
}

BigInteger Ssh2DsaPublicKey::getP() const {
    return JCEKeyFactory::requireNumber(requireKey(), OSSL_PKEY_PARAM_FFC_P);
}

BigInteger Ssh2DsaPublicKey::getQ() const {
    return JCEKeyFactory::requireNumber(requireKey(), OSSL_PKEY_PARAM_FFC_Q);
}

BigInteger Ssh2DsaPublicKey::getG() const {
    return JCEKeyFactory::requireNumber(requireKey(), OSSL_PKEY_PARAM_FFC_G);
}

BigInteger Ssh2DsaPublicKey::getY() const {
    return JCEKeyFactory::requireNumber(requireKey(), OSSL_PKEY_PARAM_PUB_KEY);
}

bool Ssh2DsaPublicKey::equals(const SshPublicKey& other) const {
    if (typeid(other) != typeid(Ssh2DsaPublicKey)) return false;
    try {
        const std::string theirs = other.getFingerprint();
        return theirs == getFingerprint();
    } catch (const SshException&) {
        return false;
    }
}

std::size_t Ssh2DsaPublicKey::hashCode() const {
    try {
        return std::hash<std::string>{}(getFingerprint());
    } catch (const SshException&) {
        return 0;
    }
}

EVP_PKEY* Ssh2DsaPublicKey::requireKey() const {
    if (!pub_) throw platform::IllegalStateException("The DSA public key has not been initialised");
    return pub_.get();
}

}  // namespace common::ssh::components::jce
