#include "common/publickey/SshKeyUtils.h"

#include <openssl/crypto.h>

#include <span>
#include <vector>

#include "common/publickey/SshPrivateKeyFileFactory.h"
#include "common/publickey/SshPublicKeyFileFactory.h"
#include "common/ssh/components/SshKeyFingerprint.h"
#include "common/ssh/components/jce/Ssh2RsaPublicKeySHA256.h"
#include "common/ssh/components/jce/Ssh2RsaPublicKeySHA512.h"
#include "common/ssh/components/jce/SshRsaPublicKey.h"
#include "common/util/SecretBytes.h"
#include "platform/Charset.h"
#include "platform/Errors.h"

namespace common::publickey {

using common::util::SecretBytes;

using common::ssh::components::SshKeyFingerprint;
using common::ssh::components::SshKeyPair;
using common::ssh::components::SshPublicKey;
using common::ssh::components::jce::SshRsaPublicKey;

namespace {

std::span<const std::uint8_t> bytesOf(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string utf8Text(std::span<const std::uint8_t> bytes) {
    return platform::sanitizeUtf8({reinterpret_cast<const char*>(bytes.data()), bytes.size()});
}

// Private key text: wiped once the key file reader has taken its own copy.
struct SecretText {
    std::string text;
    SecretText() = default;
    SecretText(const SecretText&) = delete;
    SecretText& operator=(const SecretText&) = delete;
    ~SecretText() { OPENSSL_cleanse(text.data(), text.size()); }
};

template <typename Key>
SshKeyPair withRsaSignature(const SshKeyPair& pair) {
    const auto* rsa = dynamic_cast<const SshRsaPublicKey*>(pair.getPublicKey().get());
    if (rsa == nullptr || rsa->getJCEPublicKey() == nullptr)
        throw platform::IllegalArgumentException("The key pair does not hold an RSA public key");
    return SshKeyPair(pair.getPrivateKey(), std::make_shared<Key>(rsa->getJCEPublicKey()));
}

}  // namespace

std::string SshKeyUtils::getFormattedKey(const SshKeyPair& pair, std::optional<std::string_view> passphrase) {
    auto file = SshPrivateKeyFileFactory::create(pair, passphrase, "", SshPrivateKeyFileFactory::OPENSSH_FORMAT);
    SecretBytes formatted(file->getFormattedKey());
    return utf8Text(formatted.span());
}

std::string SshKeyUtils::getFormattedKey(const SshPublicKey& key) {
    return getFormattedKey(key, "", SshPublicKeyFileFactory::OPENSSH_FORMAT);
}

std::string SshKeyUtils::getFormattedKey(const SshPublicKey& key, std::string_view comment, int format) {
    return utf8Text(SshPublicKeyFileFactory::create(key, comment, format)->getFormattedKey());
}

std::string SshKeyUtils::getOpenSSHFormattedKey(const SshPublicKey& key) {
    return getFormattedKey(key, "", SshPublicKeyFileFactory::OPENSSH_FORMAT);
}

std::string SshKeyUtils::getFingerprint(const SshPublicKey& key) {
    return SshKeyFingerprint::getFingerprint(key);
}

SshKeyPair SshKeyUtils::getPrivateKey(const std::filesystem::path& file, std::optional<std::string_view> passphrase) {
    SecretText text;
    {
        const SecretBytes bytes = SshPrivateKeyFileFactory::readKeyFile(file);
        text.text = utf8Text(bytes.span());
    }
    return getPrivateKey(std::string_view(text.text), passphrase);
}

SshKeyPair SshKeyUtils::getPrivateKey(std::string_view text, std::optional<std::string_view> passphrase) {
    return SshPrivateKeyFileFactory::parse(bytesOf(text))->toKeyPair(passphrase);
}

std::unique_ptr<SshPublicKey> SshKeyUtils::getPublicKey(std::string_view text) {
    return SshPublicKeyFileFactory::parse(bytesOf(text))->toPublicKey();
}

SshKeyPair SshKeyUtils::makeRSAWithSHA256Signature(const SshKeyPair& pair) {
    return withRsaSignature<common::ssh::components::jce::Ssh2RsaPublicKeySHA256>(pair);
}

SshKeyPair SshKeyUtils::makeRSAWithSHA512Signature(const SshKeyPair& pair) {
    return withRsaSignature<common::ssh::components::jce::Ssh2RsaPublicKeySHA512>(pair);
}

}  // namespace common::publickey
