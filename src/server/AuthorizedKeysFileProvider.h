#pragma once
// Authorises the keys of one OpenSSH authorized_keys file (see AuthorizedKeysFile for which
// lines count). The file is read afresh on every call, so a key taken out of it stops logging
// in on new requests; a missing file authorises nothing. Only plain keys match: a certificate is
// never accepted because the key it certifies is listed, since that would bypass every rule of
// the certificate (use OpenSshCertificateAuthorities for certificates).
//
// The keys are the listed user's alone, or, when the provider is made without a user, any
// user name's: a single-user server (a test server, the callback link) lists whose keys they
// are by making it so. Lists keys; adding and removing are not offered. Thread-safe.
#include <filesystem>
#include <optional>
#include <string>

#include "server/AbstractPublicKeyAuthenticationProvider.h"
#include "server/AuthorizedKeysFile.h"

namespace server {

class AuthorizedKeysFileProvider : public AbstractPublicKeyAuthenticationProvider {
public:
    // `username`: the one user the keys log in as; nullopt lets them log in as any user name.
    AuthorizedKeysFileProvider(std::filesystem::path path, std::optional<std::string> username);

    // True when the key is a plain key equal to one of the file's keys and the user name is
    // the provider's. A file that exists but cannot be read throws platform::IOException.
    bool isAuthorizedKey(const common::ssh::components::SshPublicKey& key, std::string_view username,
                         brenlow::ssh::Connection& connection) override;
    // The file's accepted keys as OpenSSH key lines with their comments; none for another user
    // or a missing file. Read failures as isAuthorizedKey.
    std::vector<std::unique_ptr<common::publickey::SshPublicKeyFile>> getKeys(
        std::string_view username, brenlow::ssh::Connection& connection) override;

    const std::filesystem::path& getPath() const noexcept { return path_; }

private:
    bool servesUser(std::string_view username) const noexcept;
    // The accepted entries; none when the file is missing.
    std::vector<AuthorizedKeysFile::Entry> read() const;

    const std::filesystem::path path_;
    const std::optional<std::string> username_;
};

}  // namespace server
