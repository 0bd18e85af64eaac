#include "common/ssh/components/jce/OpenSshCertificate.h"

#include <exception>
#include <utility>

#include "common/logger/Log.h"
#include "common/ssh/SshException.h"
#include "common/ssh/SshIOException.h"
#include "common/ssh/components/ComponentManager.h"
#include "common/ssh/components/SshKeyFingerprint.h"
#include "common/ssh/components/jce/JCEComponentManager.h"
#include "platform/Errors.h"

namespace common::ssh::components::jce {

using common::logger::Log;
using common::util::ByteArrayReader;
using common::util::ByteArrayWriter;

namespace {

// Kept even though unread: its address links in the default manager, which installs itself
// at start-up and so provides the public-key registry used here.
[[gnu::used]] void (*const linkDefaultManager)() = &JCEComponentManager::install;

// A trace for whoever debugs a refused certificate; the failure's messages name fields, never blob bytes.
void writeFailure(const std::exception_ptr& failure) {
    Log::debug("Certificate processing failed", failure);
}

// A plain key's blob without the string of its name, which the certificate writes itself.
std::vector<std::uint8_t> keyFieldsOf(const SshPublicKey& key) {
    const std::vector<std::uint8_t> blob = key.getEncoded();
    ByteArrayReader reader(blob);
    reader.readBinaryString();
    return {blob.begin() + static_cast<std::ptrdiff_t>(reader.getPosition()), blob.end()};
}

// The contents of one string field, read as consecutive items until none of its bytes remain.
template <typename ReadItem>
void readList(ByteArrayReader& reader, ReadItem&& readItem) {
    const std::vector<std::uint8_t> content = reader.readBinaryString();
    ByteArrayReader items(content);
    while (items.available() > 0)
        readItem(items);
}

// Characters 0 to 32 (spaces and controls) are not part of an extension name.
std::string trimmed(const std::string& name) {
    std::size_t begin = 0;
    std::size_t end = name.size();
    while (begin < end && static_cast<unsigned char>(name[begin]) <= 32)
        ++begin;
    while (end > begin && static_cast<unsigned char>(name[end - 1]) <= 32)
        --end;
    return name.substr(begin, end - begin);
}

}  // namespace

bool OpenSshCertificate::isCertificateAlgorithm(std::string_view name) noexcept {
    return name.size() >= CERTIFICATE_SUFFIX.size() && name.ends_with(CERTIFICATE_SUFFIX);
}

const CriticalOption* OpenSshCertificate::findCriticalOption(std::string_view name) const noexcept {
    for (const auto& option : fields_.options)
        if (option.getName() == name) return &option;
    return nullptr;
}

bool OpenSshCertificate::hasExtension(std::string_view name) const noexcept {
    for (const auto& extension : fields_.extensions)
        if (extension->getName() == name) return true;
    return false;
}

std::string OpenSshCertificate::getSignatureAlgorithm() const {
    try {
        ByteArrayReader reader(fields_.signature);
        return reader.readString();
    } catch (const std::exception&) {
        return {};  // not a full signature: no name to report
    }
}

std::vector<std::uint8_t> OpenSshCertificate::encodeCertificateKey() const {
    try {
        if (!fields_.certifiedKey || !fields_.signatureKey)
            throw platform::IllegalStateException("The certificate has not been initialised");
        ByteArrayWriter writer;
        writeSignedBytes(writer, fields_);
        encodeSignature(writer, fields_);
        return writer.toByteArray();
    } catch (...) {
        writeFailure(std::current_exception());
        throw SshException("Failed to encode public key", SshException::INTERNAL_ERROR);
    }
}

std::string OpenSshCertificate::certificateFingerprint() const {
    if (!fields_.certifiedKey) throw SshException("Failed to encode public key", SshException::INTERNAL_ERROR);
    return SshKeyFingerprint::getFingerprint(fields_.certifiedKey->getEncoded(), SshKeyFingerprint::SHA256_FINGERPRINT);
}

void OpenSshCertificate::decodeCertificateKey(std::span<const std::uint8_t> blob) {
    try {
        ByteArrayReader reader(blob);
        const std::string name = reader.readString();
        const std::string expected = getEncodingAlgorithm();
        if (name != expected) throw SshException("The encoded key is not " + expected, SshException::INTERNAL_ERROR);
        Fields fields;
        fields.nonce = reader.readBinaryString();
        fields.certifiedKey = decodePublicKey(reader);
        decodeCertificate(reader, fields);
        // Bytes after the signature are not part of the certificate.
        fields_ = std::move(fields);
    } catch (...) {
        const std::exception_ptr failure = std::current_exception();
        writeFailure(failure);
        throw SshException("Failed to obtain certificate key instance from JCE", SshException::INTERNAL_ERROR, failure);
    }
}

void OpenSshCertificate::decodeCertificate(ByteArrayReader& reader, Fields& fields) const {
    fields.serial = reader.readUINT64();
    fields.type = static_cast<std::int32_t>(reader.readInt());
    fields.keyId = reader.readString();
    readList(reader, [&](ByteArrayReader& items) { fields.principals.push_back(items.readString()); });
    fields.validAfter = reader.readUINT64();
    fields.validBefore = reader.readUINT64();
    readList(reader, [&](ByteArrayReader& items) {
        std::string optionName = items.readString();
        fields.options.push_back(CriticalOption::createKnownOption(std::move(optionName), items.readBinaryString()));
    });
    readList(reader, [&](ByteArrayReader& items) {
        std::string extensionName = trimmed(items.readString());
        fields.extensions.push_back(
            CertificateExtension::createKnownExtension(std::move(extensionName), items.readBinaryString()));
    });
    fields.reserved = reader.readString();
    fields.signatureKey = decodeSignatureKey(reader.readBinaryString());
    fields.signature = reader.readBinaryString();
    verify(fields);
}

void OpenSshCertificate::encodeCertificate(ByteArrayWriter& writer, const Fields& fields) {
    writer.writeUINT64(fields.serial);
    writer.writeInt(fields.type);
    writer.writeString(fields.keyId);

    ByteArrayWriter principals;
    for (const auto& principal : fields.principals)
        principals.writeString(principal);
    writer.writeBinaryString(principals.data());

    writer.writeUINT64(fields.validAfter);
    writer.writeUINT64(fields.validBefore);

    ByteArrayWriter options;
    for (const auto& option : fields.options) {
        options.writeString(option.getName());
        options.writeBinaryString(option.getValue().value_or(std::vector<std::uint8_t>{}));
    }
    writer.writeBinaryString(options.data());

    ByteArrayWriter extensions;
    for (const auto& extension : fields.extensions) {
        extensions.writeString(extension->getName());
        extensions.writeBinaryString(extension->getValue().value_or(std::vector<std::uint8_t>{}));
    }
    writer.writeBinaryString(extensions.data());

    writer.writeString(fields.reserved);
    writer.writeBinaryString(fields.signatureKey->getEncoded());
}

void OpenSshCertificate::encodeSignature(ByteArrayWriter& writer, const Fields& fields) {
    writer.writeBinaryString(fields.signature);
}

void OpenSshCertificate::writeSignedBytes(ByteArrayWriter& writer, const Fields& fields) const {
    writer.writeString(getEncodingAlgorithm());
    writer.writeBinaryString(fields.nonce);
    writer.write(keyFieldsOf(*fields.certifiedKey));
    encodeCertificate(writer, fields);
}

void OpenSshCertificate::verify(const Fields& fields) const {
    bool valid = false;
    try {
        // Rebuilt from the decoded fields, so anything decoding normalised fails the check.
        ByteArrayWriter signedBytes;
        writeSignedBytes(signedBytes, fields);
        valid = fields.signatureKey->verifySignature(fields.signature, signedBytes.data());
    } catch (const platform::IOException&) {
        const std::exception_ptr failure = std::current_exception();
        Log::error("Ssh certificate sign failed", failure);
        writeFailure(failure);
        throw SshException("Failed to process signature verification", SshException::INTERNAL_ERROR);
    }
    if (!valid) throw SshException("Failed to verify signature of certificate", SshException::INTERNAL_ERROR);
}

std::unique_ptr<SshPublicKey> OpenSshCertificate::decodeSignatureKey(std::span<const std::uint8_t> blob) {
    ByteArrayReader reader(blob);
    const std::string name = reader.readString();
    // An authority key that is itself a certificate would chain without limit; OpenSSH refuses
    // such certificates as well.
    if (isCertificateAlgorithm(name))
        throw SshException("A certificate cannot be signed by a certificate key", SshException::INTERNAL_ERROR);
    try {
        std::unique_ptr<SshPublicKey> key = ComponentManager::getInstance().supportedPublicKeys().getInstance(name);
        if (dynamic_cast<const OpenSshCertificate*>(key.get()) != nullptr)
            throw SshException("A certificate cannot be signed by a certificate key", SshException::INTERNAL_ERROR);
        key->init(blob);
        return key;
    } catch (const SshException& e) {
        throw SshIOException(e);
    }
}

}  // namespace common::ssh::components::jce
