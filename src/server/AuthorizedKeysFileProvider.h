#pragma once
// Authorises the keys of one OpenSSH authorized_keys file (see AuthorizedKeysFile for which
// lines count). The file is read afresh on every call, so a key taken out of it stops logging
// in on new requests; a missing file authorises nothing. Only plain keys match: a certificate is
// never accepted because the key it certifies is listed, since that would bypass every rule of
// the certificate (use OpenSshCertificateAuthorities for certificates).
//
// The keys are the listed user's alone, or, when the provider is made without a user, any
// user name's: a single-user server (a test server, the callback link) lists whose keys they
// are by making it so. Lists, adds and removes keys: an edit rewrites the file whole beside
// itself and moves it into place, keeping every other line (comments, refused lines) as it was.
// Thread-safe: edits through one provider are serialised by its lock; edits by other programs
// or other providers over the same file at the same moment are not coordinated.
#include <filesystem>
#include <mutex>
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

    // Stores the key as a plain key line with the comment, replacing the line of an equal key
    // (so the comment is the new one) or appending one; creates the file owner-only when it is
    // missing. Another user's key: SecurityException. A certificate, or a comment holding a line
    // break or a NUL: platform::IllegalArgumentException. Read and write failures:
    // platform::IOException.
    void add(const common::ssh::components::SshPublicKey& key, std::string_view comment, std::string_view username,
             brenlow::ssh::Connection& connection) override;
    // Drops every accepted line of an equal key. Another user's key: SecurityException; a missing
    // file: platform::FileNotFoundException; a key the file does not list: KeyNotFoundException.
    // Read and write failures: platform::IOException.
    void remove(const common::ssh::components::SshPublicKey& key, std::string_view username,
                brenlow::ssh::Connection& connection) override;

    const std::filesystem::path& getPath() const noexcept { return path_; }

private:
    bool servesUser(std::string_view username) const noexcept;
    // The file's bytes, or none when it is missing.
    std::optional<std::vector<std::uint8_t>> readText() const;
    // The accepted entries; none when the file is missing.
    std::vector<AuthorizedKeysFile::Entry> read() const;

    const std::filesystem::path path_;
    const std::optional<std::string> username_;
    std::mutex editMutex_;  // held across each read-modify-write of the file
};

}  // namespace server
