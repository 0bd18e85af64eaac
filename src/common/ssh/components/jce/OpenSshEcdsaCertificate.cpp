#include "common/ssh/components/jce/OpenSshEcdsaCertificate.h"

#include <exception>
#include <typeinfo>

#include "common/logger/Log.h"
#include "common/ssh/SshException.h"
#include "common/ssh/components/jce/ECUtils.h"
#include "common/ssh/components/jce/JCEExceptions.h"
#include "common/ssh/components/jce/JCEKeyFactory.h"
#include "common/ssh/components/jce/JCESignature.h"
#include "platform/Errors.h"

namespace common::ssh::components::jce {

std::string OpenSshEcdsaCertificate::getSigningAlgorithm() const {
    return algorithm_.substr(0, algorithm_.size() - CERTIFICATE_SUFFIX.size());
}

std::string OpenSshEcdsaCertificate::test() {
    try {
        const std::string provider = JCEKeyFactory::getInstance("EC").getProvider();
        static_cast<void>(JCESignature::getInstance(providerSignature_));
        return provider;
    } catch (const GeneralSecurityException& e) {
        throw platform::IllegalStateException(e.what(), std::current_exception());
    }
}

bool OpenSshEcdsaCertificate::verifySignature(std::span<const std::uint8_t> signature,
                                              std::span<const std::uint8_t> data) const {
    const SshPublicKey* key = getCertifiedKey();
    if (key == nullptr)
        throw SshException("The certificate has not been initialised", SshException::CRYPTO_PROVIDER_FAILURE);
    return key->verifySignature(signature, data);
}

bool OpenSshEcdsaCertificate::equals(const SshPublicKey& other) const {
    if (&other == this) return true;
    if (typeid(other) != typeid(*this)) return false;
    const auto& that = static_cast<const OpenSshEcdsaCertificate&>(other);
    const SshPublicKey* mine = getCertifiedKey();
    const SshPublicKey* theirs = that.getCertifiedKey();
    if (mine == nullptr || theirs == nullptr) return mine == theirs;
    return mine->equals(*theirs);
}

std::size_t OpenSshEcdsaCertificate::hashCode() const {
    const SshPublicKey* key = getCertifiedKey();
    return 31 + (key != nullptr ? key->hashCode() : 0);
}

common::util::EcGroupPtr OpenSshEcdsaCertificate::getCurveParams(std::string_view curveName) noexcept {
    try {
        return ECUtils::getNamedCurve(curveName);
    } catch (const std::exception&) {
        return nullptr;  // an unknown curve has no parameters
    }
}

std::unique_ptr<SshPublicKey> OpenSshEcdsaCertificate::decodePublicKey(common::util::ByteArrayReader& reader) const {
    reader.readBinaryString();  // the curve identifier: the class's curve decides
    const std::vector<std::uint8_t> q = reader.readBinaryString();
    try {
        const common::util::EcGroupPtr params = getCurveParams(curveName_);
        if (!params) throw platform::IllegalStateException("No curve parameters for " + curveName_);
        const auto point = ECUtils::fromByteArray(q, *params);
        if (!point) throw InvalidKeyException("The point is not an uncompressed point of " + curveName_);
        const common::util::EvpPkeyPtr key = ECUtils::createPublicKey(*point, *params);
        return std::make_unique<Ssh2EcdsaSha2NistPublicKey>(key.get(), curveName_);
    } catch (const std::exception&) {
        const std::exception_ptr failure = std::current_exception();
        common::logger::Log::debug("Failed to decode the certified ECDSA key of {}", failure, curveName_);
        throw SshException("Failed to obtain ECDSA public key instance", SshException::INTERNAL_ERROR, failure);
    }
}

}  // namespace common::ssh::components::jce
