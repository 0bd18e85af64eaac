#pragma once
// Public-key authentication with one private key file, decoded when the attempt reaches it (with
// a passphrase from the prompt when the file is encrypted). Given a certificate file too, it
// offers the OpenSSH user certificate for that key instead of the plain key.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "client/PassphrasePrompt.h"
#include "client/PublicKeyAuthenticator.h"
#include "common/publickey/SshPrivateKeyFile.h"

namespace client {

class PrivateKeyFileAuthenticator : public PublicKeyAuthenticator {
public:
    // Each parses the key file at once; its failures (platform::FileNotFoundException,
    // platform::IOException) pass to the caller. The prompt may be null: an encrypted file then
    // fails the attempt with an I/O error.
    explicit PrivateKeyFileAuthenticator(std::filesystem::path file);
    PrivateKeyFileAuthenticator(std::filesystem::path file, std::shared_ptr<PassphrasePrompt> prompt);
    // Also reads the certificate (an OpenSSH public key line such as "id_ed25519-cert.pub") at
    // once; a file that holds no certificate throws platform::IOException.
    PrivateKeyFileAuthenticator(std::filesystem::path file, std::shared_ptr<PassphrasePrompt> prompt,
                                const std::filesystem::path& certificateFile);
    // Over a key file the caller has parsed already.
    PrivateKeyFileAuthenticator(std::filesystem::path file,
                                std::unique_ptr<common::publickey::SshPrivateKeyFile> keyFile,
                                std::shared_ptr<PassphrasePrompt> prompt);

    // The prompt's answer to "Passphrase for <file name>: "; none without a prompt.
    std::optional<std::string> getPassphrase();

protected:
    const common::ssh::components::SshKeyPair& getAuthenticatingKey() override;
    // Decodes the file; an I/O failure or a wrong passphrase throws platform::IOException with
    // the cause's message and the cause.
    std::shared_ptr<common::ssh::components::SshPublicKey> getNextKey() override;
    bool hasCredentialsRemaining() override { return !keyPair_.has_value(); }

private:
    const std::filesystem::path file_;
    std::unique_ptr<common::publickey::SshPrivateKeyFile> keyFile_;
    const std::shared_ptr<PassphrasePrompt> prompt_;
    std::shared_ptr<common::ssh::components::SshPublicKey> certificate_;
    std::optional<common::ssh::components::SshKeyPair> keyPair_;
};

}  // namespace client
