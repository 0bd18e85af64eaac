#include "common/publickey/SSHCOMPrivateKeyFile.h"

#include <algorithm>
#include <memory>
#include <string>
#include <utility>

#include "common/logger/Log.h"
#include "common/publickey/InvalidPassphraseException.h"
#include "common/publickey/KeyFileText.h"
#include "common/ssh/SshException.h"
#include "common/ssh/SshIOException.h"
#include "common/ssh/components/ComponentManager.h"
#include "common/ssh/components/SshCipher.h"
#include "common/ssh/components/jce/Ssh2DsaPrivateKey.h"
#include "common/ssh/components/jce/Ssh2DsaPublicKey.h"
#include "common/ssh/components/jce/Ssh2RsaPrivateKey.h"
#include "common/ssh/components/jce/Ssh2RsaPublicKey.h"
#include "common/ssh/components/jce/TripleDesCbc.h"
#include "common/util/BigInteger.h"
#include "common/util/ByteArrayReader.h"
#include "common/util/SecretBytes.h"
#include "platform/Errors.h"

namespace common::publickey {

using common::util::SecretBytes;

using common::logger::Log;
using common::ssh::SshException;
using common::ssh::SshIOException;
using common::ssh::components::ComponentManager;
using common::ssh::components::SshCipher;
using common::ssh::components::SshKeyPair;
using common::util::BigInteger;
using common::util::ByteArrayReader;

namespace {

constexpr std::string_view RSA_TYPE = "if-modn{sign{rsa";
constexpr std::string_view DSA_TYPE = "dl-modp{sign{dsa";

// The private and public numbers of the key data do not belong together.
class MismatchedKey : public platform::IOException {
public:
    using platform::IOException::IOException;
};

struct OuterFields {
    std::string keyType;
    std::string cipher;
    std::vector<std::uint8_t> keyData;
};

OuterFields readOuterFields(std::span<const std::uint8_t> blob) {
    ByteArrayReader reader(blob);
    if (reader.readInt() != SSHCOMPrivateKeyFile::MAGIC)
        throw platform::IOException("Invalid ssh.com key! Magic number not found");
    reader.readInt();  // total length, not needed
    OuterFields fields;
    fields.keyType = reader.readString();
    fields.cipher = reader.readString();
    fields.keyData = reader.readBinaryString();
    return fields;
}

// m^(e*d) = m (mod n) for a key whose exponents belong together.
bool rsaExponentsMatch(const BigInteger& n, const BigInteger& e, const BigInteger& d) {
    const BigInteger two = BigInteger::fromInt64(2);
    if (n.compare(two) <= 0 || e.signum() <= 0 || d.signum() <= 0) return false;
    return two.modPow(e, n).modPow(d, n) == two;
}

SshKeyPair parseKeyData(std::string_view keyType, std::span<const std::uint8_t> keyData) {
    ByteArrayReader reader(keyData);
    reader.readInt();  // inner length, never needed
    if (keyType.starts_with(RSA_TYPE)) {
        BigInteger e = reader.readMPINT32();
        BigInteger d = reader.readMPINT32();
        BigInteger n = reader.readMPINT32();
        if (!rsaExponentsMatch(n, e, d))
            throw MismatchedKey("The private exponent of the ssh.com RSA key does not match its public key");
        auto publicKey = std::make_shared<common::ssh::components::jce::Ssh2RsaPublicKey>(n, e);
        auto privateKey = std::make_shared<common::ssh::components::jce::Ssh2RsaPrivateKey>(n, d, e);
        return SshKeyPair(std::move(privateKey), std::move(publicKey));
    }
    if (reader.readInt() != 0)
        throw platform::IOException(
            "Unexpected value in DSA key; this is an unsupported feature of ssh.com private keys");
    BigInteger p = reader.readMPINT32();
    BigInteger g = reader.readMPINT32();
    BigInteger q = reader.readMPINT32();
    BigInteger y = reader.readMPINT32();
    BigInteger x = reader.readMPINT32();
    if (p.compare(BigInteger::one()) <= 0 || g.modPow(x, p) != y)
        throw MismatchedKey("The private value of the ssh.com DSA key does not match its public key");
    auto publicKey = std::make_shared<common::ssh::components::jce::Ssh2DsaPublicKey>(p, q, g, y);
    auto privateKey = std::make_shared<common::ssh::components::jce::Ssh2DsaPrivateKey>(p, q, g, x, y);
    return SshKeyPair(std::move(privateKey), std::move(publicKey));
}

}  // namespace

SSHCOMPrivateKeyFile::SSHCOMPrivateKeyFile(std::vector<std::uint8_t> formattedKey)
    : Base64EncodedFileFormat(std::string(BEGIN), std::string(END)), formattedKey_(std::move(formattedKey)) {
    if (!isFormatted(formattedKey_, BEGIN, END))
        throw platform::IOException("Key is not formatted in the ssh.com format");
    try {
        blob_ = getKeyBlob(formattedKey_);
    } catch (const platform::IOException&) {
        armourFailure_ = std::current_exception();
    }
}

std::vector<std::uint8_t> SSHCOMPrivateKeyFile::getFormattedKey() const {
    return formattedKey_;
}

bool SSHCOMPrivateKeyFile::isPassphraseProtected() const {
    if (armourFailure_) return false;
    if (!blob_) throw platform::IOException("The ssh.com private key body is not valid Base64");
    try {
        return readOuterFields(*blob_).cipher == "3des-cbc";
    } catch (const platform::IOException&) {
        return false;
    }
}

SshKeyPair SSHCOMPrivateKeyFile::toKeyPair(std::optional<std::string_view> passphrase) const {
    if (armourFailure_) std::rethrow_exception(armourFailure_);
    if (!blob_) throw platform::IOException("The ssh.com private key body is not valid Base64");
    OuterFields fields = readOuterFields(*blob_);
    SecretBytes keyData(std::move(fields.keyData));

    // The key type stands outside the encrypted data, so an unknown one is told as such and not
    // mistaken for a wrong passphrase.
    if (!fields.keyType.starts_with(RSA_TYPE) && !fields.keyType.starts_with(DSA_TYPE))
        throw platform::IOException("Unsupported ssh.com key type " + KeyFileText::displayableName(fields.keyType));

    bool encrypted = false;
    if (fields.cipher == "3des-cbc") {
        if (!passphrase) throw InvalidPassphraseException("A passphrase is required to open this ssh.com private key");
        SecretBytes key = makePassphraseKey(*passphrase);
        const std::vector<std::uint8_t> iv(32, 0);
        // Built directly: "3des-cbc" is off by default and never in the cipher registry.
        common::ssh::components::jce::TripleDesCbc cipher;
        cipher.init(SshCipher::DECRYPT_MODE, iv, key.span());
        cipher.transform(keyData.span());
        encrypted = true;
    } else if (fields.cipher != "none") {
        throw platform::IOException("Unsupported cipher type " + KeyFileText::displayableName(fields.cipher) +
                                    " in ssh.com private key");
    }

    try {
        return parseKeyData(fields.keyType, keyData.span());
    } catch (const std::exception&) {
        Log::error("Parsing of ssh.com key failed", std::current_exception());
        if (encrypted) throw InvalidPassphraseException("The passphrase supplied was invalid!");
        try {
            throw;
        } catch (const MismatchedKey&) {
            throw;
        } catch (const std::exception&) {
            throw platform::IOException("Bad SSH.com private key format!");
        }
    }
}

SecretBytes SSHCOMPrivateKeyFile::makePassphraseKey(std::string_view passphrase) {
    std::unique_ptr<common::ssh::components::Digest> md5;
    try {
        md5 = ComponentManager::getInstance().supportedDigests().getInstance("MD5");
    } catch (const SshException& e) {
        throw SshIOException(e);
    }
    std::span<const std::uint8_t> secret(reinterpret_cast<const std::uint8_t*>(passphrase.data()), passphrase.size());
    md5->reset();
    md5->putBytes(secret);
    SecretBytes first(md5->doFinal());
    md5->reset();
    md5->putBytes(secret);
    md5->putBytes(first.span());
    SecretBytes second(md5->doFinal());
    SecretBytes key(first.size() + second.size());
    std::copy(first.span().begin(), first.span().end(), key.span().begin());
    std::copy(second.span().begin(), second.span().end(),
              key.span().begin() + static_cast<std::ptrdiff_t>(first.size()));
    return key;
}

}  // namespace common::publickey
