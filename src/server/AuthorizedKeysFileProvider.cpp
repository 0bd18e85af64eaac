#include "server/AuthorizedKeysFileProvider.h"

#include <system_error>
#include <utility>

#include "common/logger/Log.h"
#include "common/publickey/SshPublicKeyFileFactory.h"
#include "common/ssh/components/jce/OpenSshCertificate.h"
#include "platform/Errors.h"
#include "platform/Files.h"

namespace server {

using common::logger::Log;
using common::ssh::components::SshPublicKey;

AuthorizedKeysFileProvider::AuthorizedKeysFileProvider(std::filesystem::path path, std::optional<std::string> username)
    : path_(std::move(path)), username_(std::move(username)) {}

bool AuthorizedKeysFileProvider::servesUser(std::string_view username) const noexcept {
    return !username_ || *username_ == username;
}

std::vector<AuthorizedKeysFile::Entry> AuthorizedKeysFileProvider::read() const {
    std::error_code error;
    if (!std::filesystem::exists(path_, error)) {
        if (error) throw platform::IOException("Cannot read " + path_.string() + ": " + error.message());
        Log::debug("{} does not exist; it authorises no key", path_.string());
        return {};
    }
    return AuthorizedKeysFile::parse(platform::readFile(path_), path_.string());
}

bool AuthorizedKeysFileProvider::isAuthorizedKey(const SshPublicKey& key, std::string_view username,
                                                 brenlow::ssh::Connection&) {
    if (!servesUser(username)) {
        Log::debug("The keys of {} are not those of user {}", path_.string(), std::string(username));
        return false;
    }
    if (dynamic_cast<const common::ssh::components::jce::OpenSshCertificate*>(&key) != nullptr) {
        // Equality would compare only the certified key and so ignore the certificate's rules.
        Log::debug("{} authorises no certificate", path_.string());
        return false;
    }
    for (const auto& entry : read())
        if (entry.key->equals(key)) return true;
    return false;
}

std::vector<std::unique_ptr<common::publickey::SshPublicKeyFile>> AuthorizedKeysFileProvider::getKeys(
    std::string_view username, brenlow::ssh::Connection&) {
    std::vector<std::unique_ptr<common::publickey::SshPublicKeyFile>> files;
    if (!servesUser(username)) return files;
    for (const auto& entry : read())
        files.push_back(common::publickey::SshPublicKeyFileFactory::create(*entry.key, entry.comment));
    return files;
}

}  // namespace server
