#include "common/ssh/components/jce/SshMldsa87P384PublicKey.h"

#include <openssl/obj_mac.h>

#include <algorithm>
#include <exception>
#include <functional>
#include <mutex>
#include <typeinfo>

#include "common/logger/Log.h"
#include "common/ssh/SshException.h"
#include "common/ssh/components/SshKeyFingerprint.h"
#include "common/ssh/components/SshKeyPair.h"
#include "common/ssh/components/jce/CompositeSignatureUtils.h"
#include "common/ssh/components/jce/ECUtils.h"
#include "common/ssh/components/jce/JCEExceptions.h"
#include "common/ssh/components/jce/JCEProvider.h"
#include "common/ssh/components/jce/JCESignature.h"
#include "common/ssh/components/jce/OpenSslError.h"
#include "common/ssh/components/jce/SshMldsa87P384PrivateKey.h"
#include "common/util/BigInteger.h"
#include "common/util/ByteArrayReader.h"
#include "common/util/ByteArrayWriter.h"
#include "platform/Errors.h"

namespace common::ssh::components::jce {

using common::logger::Log;
using common::mldsa::MlDsaPublicKey;
using common::mldsa::ParameterSet;
using common::util::BigInteger;
using common::util::ByteArrayReader;
using common::util::ByteArrayWriter;
using common::util::EcGroupPtr;
using common::util::EvpPkeyPtr;

namespace {

constexpr std::string_view P384 = "secp384r1";

const MlDsaPublicKey& requireMldsa87(const MlDsaPublicKey& key) {
    if (key.parameterSet() != ParameterSet::ML_DSA_87)
        throw platform::IllegalArgumentException("An ssh-mldsa87-p384 key needs an ML-DSA-87 public key");
    return key;
}

EVP_PKEY* requireEcPub(EVP_PKEY* key) {
    if (key == nullptr) throw platform::IllegalArgumentException("ecPub cannot be null");
    return key;
}

// The uncompressed point of a P-384 key. A key on another curve (even one with 48-byte
// coordinates) would write a point that decodes to a different key, so it is refused too.
std::vector<std::uint8_t> p384PointOf(EVP_PKEY* key) {
    std::optional<std::vector<std::uint8_t>> point;
    try {
        const EcGroupPtr curve = ECUtils::getParameters(*key);
        if (EC_GROUP_get_curve_name(curve.get()) == NID_secp384r1)
            point = ECUtils::toByteArray(ECUtils::getPoint(*key), *curve);
    } catch (const std::exception&) {
        point.reset();
    }
    if (!point || point->size() != SshMldsa87P384PublicKey::POINT_BYTES)
        throw SshException("Invalid ECDSA P-384 public key point encoding", SshException::INTERNAL_ERROR);
    return std::move(*point);
}

// r or s of a signature: a non-empty mpint in its minimal form, positive and no longer than
// the curve allows, so that one signature has exactly one encoding.
std::optional<BigInteger> readSignatureValue(ByteArrayReader& reader) {
    const std::vector<std::uint8_t> bytes = reader.readBinaryString();
    if (bytes.empty() || bytes.size() > SshMldsa87P384PublicKey::MAX_MPINT_BYTES) return std::nullopt;
    BigInteger value = BigInteger::fromTwosComplement(bytes);
    if (value.signum() <= 0 || value.toTwosComplement() != bytes) return std::nullopt;
    return value;
}

// SEQUENCE { INTEGER r, INTEGER s } with each value in its minimal two's-complement form.
std::vector<std::uint8_t> derSignature(const BigInteger& r, const BigInteger& s) {
    return JCESignature::derSignature(r.toTwosComplement(), s.toTwosComplement());
}

}  // namespace

std::unique_ptr<SshPublicKey> SshMldsa87P384PublicKey::SshMldsa87P384PublicKeyFactory::create() const {
    return std::make_unique<SshMldsa87P384PublicKey>();
}

SshMldsa87P384PublicKey::SshMldsa87P384PublicKey(const MlDsaPublicKey& mldsa, EVP_PKEY* ecPub)
    : pointBytes_(p384PointOf(requireEcPub(ecPub))) {
    mldsaBytes_ = requireMldsa87(mldsa).encoded();
    mldsa_.emplace(mldsa);
    // A public-only key of our own, whatever the caller's key also holds.
    const EcGroupPtr curve = ECUtils::getParameters(*ecPub);
    ec_ = ECUtils::createPublicKey(ECUtils::getPoint(*ecPub), *curve);
}

std::vector<std::uint8_t> SshMldsa87P384PublicKey::getCompositePublicKey() const {
    ByteArrayWriter writer;
    writer.write(mldsaBytes_);
    writer.writeBinaryString(pointBytes_);
    return writer.toByteArray();
}

std::vector<std::uint8_t> SshMldsa87P384PublicKey::getEncoded() const {
    return CompositeSignatureUtils::encodePublicKeyBlob(NAME, [&] {
        if (!mldsa_ || !ec_) throw platform::IllegalStateException("The ssh-mldsa87-p384 key is not set");
        return getCompositePublicKey();
    });
}

std::string SshMldsa87P384PublicKey::getFingerprint() const {
    return SshKeyFingerprint::getFingerprint(getEncoded(), SshKeyFingerprint::SHA256_FINGERPRINT);
}

void SshMldsa87P384PublicKey::init(std::span<const std::uint8_t> blob) {
    loadCompositePublicKey(CompositeSignatureUtils::readPublicKeyBlob(blob, NAME));
}

void SshMldsa87P384PublicKey::loadCompositePublicKey(std::span<const std::uint8_t> composite) {
    const std::size_t n = composite.size();
    if (n < RAW_COMPOSITE_BYTES)
        throw SshException("Truncated composite public key: expected at least 2689 bytes, got " + std::to_string(n),
                           SshException::INTERNAL_ERROR);
    const auto mldsaBytes = composite.first(MLDSA_PUBLIC_KEY_BYTES);
    std::vector<std::uint8_t> point;
    if (n == STRING_COMPOSITE_BYTES) {
        ByteArrayReader reader(composite.subspan(MLDSA_PUBLIC_KEY_BYTES));
        try {
            point = reader.readBinaryString();
        } catch (const std::exception& e) {
            throw SshException("Failed to decode string Q: " + CompositeSignatureUtils::messageOf(e),
                               SshException::INTERNAL_ERROR, std::current_exception());
        }
        if (point.size() != POINT_BYTES)
            throw SshException("Invalid ECDSA P-384 point length: expected 97, got " + std::to_string(point.size()),
                               SshException::INTERNAL_ERROR);
    } else if (n == RAW_COMPOSITE_BYTES) {
        const auto raw = composite.subspan(MLDSA_PUBLIC_KEY_BYTES);
        point.assign(raw.begin(), raw.end());
    } else {
        throw SshException("Invalid composite public key length: " + std::to_string(n), SshException::INTERNAL_ERROR);
    }

    std::optional<MlDsaPublicKey> mldsa;
    try {
        mldsa.emplace(MlDsaPublicKey::decode(ParameterSet::ML_DSA_87, mldsaBytes));
    } catch (const std::exception& e) {
        throw SshException("Failed to initialize ML-DSA-87 public key: " + CompositeSignatureUtils::messageOf(e),
                           SshException::INTERNAL_ERROR, std::current_exception());
    }
    if (point.size() != POINT_BYTES || point[0] != 0x04)
        throw SshException("Invalid uncompressed ECDSA P-384 point", SshException::INTERNAL_ERROR);

    EvpPkeyPtr ec;
    try {
        const EC_GROUP& curve = getP384Spec();
        const std::optional<ECPoint> w = ECUtils::fromByteArray(point, curve);
        if (!w) throw InvalidKeyException("The point is not an uncompressed P-384 point");
        // The provider would refuse a point off the curve as well; checking it here first gives
        // the failure its own text.
        common::util::EcPointPtr decoded(EC_POINT_new(&curve));
        if (!decoded) throw GeneralSecurityException(openSslFailure("EC_POINT_new"));
        const bool onCurve = EC_POINT_oct2point(&curve, decoded.get(), point.data(), point.size(), nullptr) == 1 &&
                             EC_POINT_is_on_curve(&curve, decoded.get(), nullptr) == 1;
        ERR_clear_error();
        if (!onCurve) throw SshException("ECDSA P-384 point is not on curve", SshException::INTERNAL_ERROR);
        ec = ECUtils::createPublicKey(*w, curve);
    } catch (const SshException&) {
        throw;
    } catch (const std::exception& e) {
        throw SshException("Invalid ECDSA P-384 public key: " + CompositeSignatureUtils::messageOf(e),
                           SshException::INTERNAL_ERROR, std::current_exception());
    }
    // The key changes only once both components have been accepted.
    mldsaBytes_.assign(mldsaBytes.begin(), mldsaBytes.end());
    pointBytes_ = std::move(point);
    mldsa_ = std::move(mldsa);
    ec_ = std::move(ec);
}

const EC_GROUP& SshMldsa87P384PublicKey::getP384Spec() {
    static std::mutex mutex;
    static EcGroupPtr cached;
    std::scoped_lock lock(mutex);
    // Set once and never changed afterwards, so the reference stays valid outside the lock.
    if (cached) return *cached;
    try {
        cached = ECUtils::getNamedCurve(P384);
        return *cached;
    } catch (const std::exception&) {
        // Fall back to the provider registered for EC keys, if any.
    }
    try {
        const std::optional<std::string> provider = JCEProvider::getProviderForAlgorithm("EC");
        if (!provider) throw NoSuchAlgorithmException("No provider registered for EC");
        const std::string query = "provider=" + *provider;
        EcGroupPtr curve(EC_GROUP_new_by_curve_name_ex(nullptr, query.c_str(), NID_secp384r1));
        if (!curve) throw NoSuchAlgorithmException(openSslFailure("EC_GROUP_new_by_curve_name_ex"));
        cached = std::move(curve);
        return *cached;
    } catch (const std::exception& e) {
        throw SshException("Failed to obtain ECParameterSpec for secp384r1: " + CompositeSignatureUtils::messageOf(e),
                           SshException::CRYPTO_PROVIDER_FAILURE, std::current_exception());
    }
}

bool SshMldsa87P384PublicKey::canParseMpintsAtOffset(std::span<const std::uint8_t> data, std::size_t offset) noexcept {
    if (offset > data.size() || data.size() - offset < 8) return false;
    std::size_t position = offset;
    for (int i = 0; i < 2; ++i) {
        if (data.size() - position < 4) return false;
        const std::uint32_t length = ByteArrayReader::readInt(data, position);
        position += 4;
        if (length == 0 || length > data.size() - position) return false;
        position += length;
    }
    return position == data.size();
}

std::string SshMldsa87P384PublicKey::test() {
    return CompositeSignatureUtils::selfTest(NAME, [] { return SshMldsa87P384PrivateKey::generateKeyPair(); });
}

bool SshMldsa87P384PublicKey::verifySignature(std::span<const std::uint8_t> signature,
                                              std::span<const std::uint8_t> data) const {
    const auto unwrapped = CompositeSignatureUtils::signatureToVerify(signature, NAME);
    if (!unwrapped) return false;
    const std::vector<std::uint8_t>& sig = *unwrapped;
    if (sig.size() < MIN_SIGNATURE_BYTES) return false;
    // r and s follow the ML-DSA signature, or follow it after a gap of 269 bytes that other
    // signers leave. The gap must be zeros: a byte nobody checks would let a third party change
    // a valid signature.
    std::size_t valuesAt = MLDSA_SIGNATURE_BYTES;
    if (!canParseMpintsAtOffset(sig, valuesAt)) {
        if (sig.size() < PADDED_MIN_SIGNATURE_BYTES || !canParseMpintsAtOffset(sig, PADDED_VALUES_OFFSET)) return false;
        if (!std::all_of(sig.begin() + MLDSA_SIGNATURE_BYTES, sig.begin() + PADDED_VALUES_OFFSET,
                         [](std::uint8_t b) { return b == 0; }))
            return false;
        valuesAt = PADDED_VALUES_OFFSET;
    }
    std::optional<BigInteger> r;
    std::optional<BigInteger> s;
    try {
        ByteArrayReader reader(std::span<const std::uint8_t>(sig).subspan(valuesAt));
        r = readSignatureValue(reader);
        s = readSignatureValue(reader);
    } catch (const std::exception&) {
        return false;
    }
    if (!r || !s) return false;
    const std::span<const std::uint8_t> mldsaSignature =
        std::span<const std::uint8_t>(sig).first(MLDSA_SIGNATURE_BYTES);

    const std::vector<std::uint8_t> mPrime = CompositeSignatureUtils::constructMPrime(
        CompositeSignatureUtils::prefixBytes(), CompositeSignatureUtils::mldsa87P384Label(), {}, data);

    try {
        if (!mldsa_) throw platform::IllegalStateException("The ssh-mldsa87-p384 key is not set");
        if (!mldsa_->verify(mPrime, CompositeSignatureUtils::mldsa87P384Label(), mldsaSignature)) return false;
    } catch (const std::exception& e) {
        Log::warn("ML-DSA-87 verification failed with exception: {}", CompositeSignatureUtils::messageOf(e));
        return false;
    }
    try {
        JCESignature verifier = JCESignature::getInstance(JCESignature::SHA384_WITH_ECDSA);
        verifier.initVerify(ec_.get());
        verifier.update(mPrime);
        return verifier.verify(derSignature(*r, *s));
    } catch (const std::exception& e) {
        Log::warn("ECDSA P-384 verification failed with exception: {}", CompositeSignatureUtils::messageOf(e));
        return false;
    }
}

bool SshMldsa87P384PublicKey::equals(const SshPublicKey& other) const {
    if (&other == this) return true;
    if (typeid(other) != typeid(*this)) return false;
    const auto& that = static_cast<const SshMldsa87P384PublicKey&>(other);
    return mldsaBytes_ == that.mldsaBytes_ && pointBytes_ == that.pointBytes_;
}

std::size_t SshMldsa87P384PublicKey::hashCode() const {
    if (mldsaBytes_.empty() && pointBytes_.empty()) return 0;
    const std::vector<std::uint8_t> composite = getCompositePublicKey();
    return std::hash<std::string_view>{}(
        std::string_view(reinterpret_cast<const char*>(composite.data()), composite.size()));
}

}  // namespace common::ssh::components::jce
