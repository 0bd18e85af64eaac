/*
 * Supplies the public-key method with a single key from a file. Construction gets the file parsed,
 * but decoding waits for getNextKey, which asks for a passphrase if needed, swaps in the
 * certificate if one was given and stores the pair. The stored pair then serves
 * getAuthenticatingKey for signing, and its presence tells the base class that no key remains. So
 * getNextKey must succeed before getAuthenticatingKey is called.
 */
#include "client/PrivateKeyFileAuthenticator.h"

#include <openssl/crypto.h>

#include <exception>
#include <utility>

#include "common/publickey/InvalidPassphraseException.h"
#include "common/publickey/SshPrivateKeyFileFactory.h"
#include "common/publickey/SshPublicKeyFileFactory.h"
#include "common/ssh/components/jce/OpenSshCertificate.h"
#include "platform/Errors.h"
#include "platform/Files.h"

namespace client {
namespace {

using common::ssh::components::SshPublicKey;

// A passphrase kept only as long as the key file needs it.
class WipedText {
public:
    explicit WipedText(std::optional<std::string> text) : text_(std::move(text)) {}
    ~WipedText() {
        if (text_ && !text_->empty()) OPENSSL_cleanse(text_->data(), text_->size());
    }
    WipedText(const WipedText&) = delete;
    WipedText& operator=(const WipedText&) = delete;
    // The view points into text_, so it must not outlive this object. An empty passphrase gives an
    // empty view, which differs from none: getNextKey itself turns away only the latter.
    std::optional<std::string_view> view() const {
        if (!text_) return std::nullopt;
        return std::string_view(*text_);
    }

private:
    std::optional<std::string> text_;
};

std::shared_ptr<SshPublicKey> readCertificate(const std::filesystem::path& file) {
    auto bytes = platform::readFile(file);
    auto key = common::publickey::SshPublicKeyFileFactory::parse(bytes)->toPublicKey();
    // A key that parses but is no certificate fails this cast, as a plain "id_work.pub" would.
    if (!dynamic_cast<const common::ssh::components::jce::OpenSshCertificate*>(key.get()))
        throw platform::IOException(file.filename().string() + " does not hold an OpenSSH certificate");
    return std::shared_ptr<SshPublicKey>(std::move(key));
}

}  // namespace

PrivateKeyFileAuthenticator::PrivateKeyFileAuthenticator(std::filesystem::path file)
    : PrivateKeyFileAuthenticator(std::move(file), nullptr) {}

// The parameter is moved into file_ first, so the parse reads the member; this relies on file_
// being declared before keyFile_.
PrivateKeyFileAuthenticator::PrivateKeyFileAuthenticator(std::filesystem::path file,
                                                         std::shared_ptr<PassphrasePrompt> prompt)
    : file_(std::move(file)),
      keyFile_(common::publickey::SshPrivateKeyFileFactory::parse(file_)),
      prompt_(std::move(prompt)) {}

PrivateKeyFileAuthenticator::PrivateKeyFileAuthenticator(std::filesystem::path file,
                                                         std::shared_ptr<PassphrasePrompt> prompt,
                                                         const std::filesystem::path& certificateFile)
    : PrivateKeyFileAuthenticator(std::move(file), std::move(prompt)) {
    // Runs after the key file has been parsed, so a bad key file is reported before a bad
    // certificate.
    certificate_ = readCertificate(certificateFile);
}

PrivateKeyFileAuthenticator::PrivateKeyFileAuthenticator(std::filesystem::path file,
                                                         std::unique_ptr<common::publickey::SshPrivateKeyFile> keyFile,
                                                         std::shared_ptr<PassphrasePrompt> prompt)
    : file_(std::move(file)), keyFile_(std::move(keyFile)), prompt_(std::move(prompt)) {
    if (!keyFile_) throw platform::NullPointerException("keyFile");
}

std::optional<std::string> PrivateKeyFileAuthenticator::getPassphrase() {
    if (!prompt_) return std::nullopt;
    // Shows only the last path component: for "keys/id_work" the text is "Passphrase for id_work:
    // ".
    return prompt_->getPasshrase("Passphrase for " + file_.filename().string() + ": ");
}

const common::ssh::components::SshKeyPair& PrivateKeyFileAuthenticator::getAuthenticatingKey() {
    if (!keyPair_) throw platform::IllegalStateException("The key file has not been decoded");
    return *keyPair_;
}

std::shared_ptr<SshPublicKey> PrivateKeyFileAuthenticator::getNextKey() {
    common::ssh::components::SshKeyPair pair;
    try {
        if (keyFile_->isPassphraseProtected()) {
            WipedText passphrase(getPassphrase());
            if (!passphrase.view())
                throw common::publickey::InvalidPassphraseException("No passphrase was given for " +
                                                                    file_.filename().string());
            pair = keyFile_->toKeyPair(passphrase.view());
        } else {
            pair = keyFile_->toKeyPair(std::nullopt);
        }
    } catch (const common::publickey::InvalidPassphraseException& e) {
        // A wrong or absent passphrase leaves as platform::IOException, the failure type
        // getNextKey promises, with the original kept as cause.
        throw platform::IOException(e.what(), std::current_exception());
    } catch (const platform::IOException& e) {
        throw platform::IOException(e.what(), std::current_exception());
    }
    if (certificate_) {
        // The certificate must certify this very key, or the server would refuse the signature.
        if (!pair.getPublicKey() || certificate_->getFingerprint() != pair.getPublicKey()->getFingerprint())
            throw platform::IOException("The certificate does not match the key in " + file_.filename().string());
        // The key returned below is now the certificate, while signing still goes through this
        // same pair.
        pair.setPublicKey(certificate_);
    }
    // Stored only after the checks have passed: a failure above on the first call leaves
    // hasCredentialsRemaining true, while from here on it is false, so a refusal of this key ends
    // the attempt.
    keyPair_ = std::move(pair);
    return keyPair_->getPublicKey();
}

}  // namespace client
