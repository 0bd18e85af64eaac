#include "common/ssh/components/jce/CompositeSignatureUtils.h"

#include <openssl/evp.h>

#include <exception>
#include <string>

#include "common/logger/Log.h"
#include "common/ssh/SshException.h"
#include "common/ssh/components/jce/JCEExceptions.h"
#include "common/ssh/components/jce/JCEProvider.h"
#include "common/ssh/components/jce/OpenSslError.h"
#include "common/util/ByteArrayReader.h"
#include "common/util/ByteArrayWriter.h"
#include "common/util/OpenSslPtr.h"
#include "platform/Errors.h"

namespace common::ssh::components::jce {

namespace {

std::vector<std::uint8_t> sha512(std::span<const std::uint8_t> message) {
    const EVP_MD* md = JCEProvider::fetchDigest("SHA-512", "SHA2-512");
    if (md == nullptr)
        throw SshException("SHA-512 digest algorithm not available", SshException::CRYPTO_PROVIDER_FAILURE,
                           std::make_exception_ptr(NoSuchAlgorithmException("SHA-512 MessageDigest not available")));
    common::util::EvpMdCtxPtr ctx(EVP_MD_CTX_new());
    std::vector<std::uint8_t> out(CompositeSignatureUtils::PREHASH_BYTES);
    unsigned int length = 0;
    static const std::uint8_t none = 0;
    if (!ctx || EVP_DigestInit_ex2(ctx.get(), md, nullptr) != 1 ||
        EVP_DigestUpdate(ctx.get(), message.empty() ? &none : message.data(), message.size()) != 1 ||
        EVP_DigestFinal_ex(ctx.get(), out.data(), &length) != 1 || length != out.size())
        throw SshException("SHA-512 digest algorithm not available", SshException::CRYPTO_PROVIDER_FAILURE,
                           std::make_exception_ptr(GeneralSecurityException(openSslFailure("EVP_Digest"))));
    return out;
}

}  // namespace

std::vector<std::uint8_t> CompositeSignatureUtils::constructMPrime(std::span<const std::uint8_t> prefix,
                                                                   std::span<const std::uint8_t> label,
                                                                   std::span<const std::uint8_t> context,
                                                                   std::span<const std::uint8_t> message) {
    if (context.size() > MAX_CONTEXT_BYTES)
        throw SshException("Context length exceeds 255 bytes: " + std::to_string(context.size()),
                           SshException::ILLEGAL_USAGE);
    const std::vector<std::uint8_t> hash = sha512(message);
    std::vector<std::uint8_t> out;
    out.reserve(prefix.size() + label.size() + 1 + context.size() + hash.size());
    out.insert(out.end(), prefix.begin(), prefix.end());
    out.insert(out.end(), label.begin(), label.end());
    out.push_back(static_cast<std::uint8_t>(context.size()));
    out.insert(out.end(), context.begin(), context.end());
    out.insert(out.end(), hash.begin(), hash.end());
    return out;
}

std::vector<std::uint8_t> CompositeSignatureUtils::unwrapSignature(std::span<const std::uint8_t> signature,
                                                                   std::string_view algorithmName) {
    const std::vector<std::uint8_t> unchanged(signature.begin(), signature.end());
    if (signature.size() < 4) return unchanged;
    // A bare signature whose first bytes do not read as the name's length prefix is the common
    // case; only a prefix that fits both the name and the data is taken for a wrapper.
    const std::uint32_t n = common::util::ByteArrayReader::readInt(signature, 0);
    if (static_cast<std::int32_t>(n) < 1 || n != algorithmName.size() || signature.size() - 4 < n) return unchanged;

    common::util::ByteArrayReader reader(signature);
    std::string name;
    std::vector<std::uint8_t> inner;
    try {
        name = reader.readString();
        if (name == algorithmName) inner = reader.readBinaryString();
    } catch (const std::exception&) {
        return unchanged;
    }
    if (name != algorithmName)
        throw SshException("Signature algorithm mismatch: expected " + std::string(algorithmName) + " but was " + name,
                           SshException::INTERNAL_ERROR);
    if (reader.available() > 0)
        throw SshException("Unexpected trailing data in SSH signature wrapper", SshException::INTERNAL_ERROR);
    return inner;
}

std::vector<std::uint8_t> CompositeSignatureUtils::encodePublicKeyBlob(
    std::string_view name, const std::function<std::vector<std::uint8_t>()>& composite) {
    try {
        common::util::ByteArrayWriter writer;
        writer.writeString(name);
        writer.writeBinaryString(composite());
        return writer.toByteArray();
    } catch (const std::exception&) {
        throw SshException("Failed to encode " + std::string(name) + " public key", SshException::INTERNAL_ERROR,
                           std::current_exception());
    }
}

std::vector<std::uint8_t> CompositeSignatureUtils::readPublicKeyBlob(std::span<const std::uint8_t> blob,
                                                                     std::string_view name) {
    common::util::ByteArrayReader reader(blob);
    std::string found;
    std::vector<std::uint8_t> composite;
    try {
        found = reader.readString();
        if (found == name) composite = reader.readBinaryString();
    } catch (const std::exception& e) {
        common::logger::Log::error("Failed to decode " + std::string(name) + " public key", std::current_exception());
        throw SshException("Failed to decode public key: " + messageOf(e), SshException::INTERNAL_ERROR,
                           std::current_exception());
    }
    if (found != name)
        throw SshException("The encoded key is not " + std::string(name) + " (found " + found + ")",
                           SshException::INTERNAL_ERROR);
    if (reader.available() > 0)
        throw SshException("Unexpected trailing data in public key encoding", SshException::INTERNAL_ERROR);
    return composite;
}

std::optional<std::vector<std::uint8_t>> CompositeSignatureUtils::signatureToVerify(
    std::span<const std::uint8_t> signature, std::string_view algorithmName) {
    if (signature.empty()) return std::nullopt;
    try {
        return unwrapSignature(signature, algorithmName);
    } catch (const SshException&) {
        return std::nullopt;
    }
}

std::string CompositeSignatureUtils::selfTest(std::string_view name, const std::function<SshKeyPair()>& generate) {
    // Registration must prove the whole chain works, not just that the code is linked: a pair
    // that cannot verify its own signature, or verifies a changed message, keeps the type out.
    static constexpr std::uint8_t message[] = {'s', 'e', 'l', 'f', '-', 't', 'e', 's', 't'};
    static constexpr std::uint8_t changed[] = {'s', 'e', 'l', 'f', '-', 't', 'e', 's', 'T'};
    bool verified = false;
    bool changedVerified = true;
    try {
        const SshKeyPair pair = generate();
        const std::vector<std::uint8_t> signature = pair.getPrivateKey()->sign(message);
        verified = pair.getPublicKey()->verifySignature(signature, message);
        changedVerified = pair.getPublicKey()->verifySignature(signature, changed);
    } catch (const std::exception& e) {
        throw platform::IllegalStateException(std::string(name) + " self-test failed: " + messageOf(e),
                                              std::current_exception());
    }
    if (!verified || changedVerified)
        throw platform::IllegalStateException(std::string(name) +
                                              " self-test failed: signature check gave the wrong answer");
    return "BC";
}

}  // namespace common::ssh::components::jce
