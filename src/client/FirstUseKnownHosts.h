#pragma once
// Trust on first use, remembered between runs. The store is the user's own known-hosts file
// (~/.ssh/known_hosts, read only) plus a file of this program (~/.tolvane/known_hosts, created
// owner-only with its directory), both in the OpenSSH format. For a host name and key:
//   - the key (or a certificate's signing authority) is listed as @revoked for the name: refused;
//   - the key, or the plain key of a certificate, is recorded for the name: accepted;
//   - a host certificate whose authority is listed as @cert-authority for the name, valid now,
//     without critical options, naming the bare host among its principals (or naming none):
//     accepted;
//   - the name has other entries (any key type, or an authority whose certificate failed):
//     refused, with a WARN line naming the host and the offered key's fingerprint;
//   - no entry: accepted, and the plain key appended to the program's file as
//     "name keytype base64". Should the write fail, the key is kept in memory for this run.
// Files are re-read when they change, so an edited file counts without a restart.
//
// Every FirstUseKnownHosts over the same files shares one store and its lock, so two
// connections to a new host at once record one key and check the other against it. Any thread.
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "client/HostKeyVerification.h"
#include "platform/Clock.h"

namespace client {

class FirstUseKnownHosts : public HostKeyVerification {
public:
    // Below the home directory.
    static constexpr std::string_view USER_KNOWN_HOSTS = ".ssh/known_hosts";
    static constexpr std::string_view OWN_DIRECTORY = ".tolvane";
    static constexpr std::string_view OWN_KNOWN_HOSTS = "known_hosts";

    // The process-wide store over the files below the user's home directory.
    FirstUseKnownHosts();
    // `readOnlyFiles` are only read; `ownFile` is read and new hosts are appended to it.
    // `clock` decides certificate validity and must outlive this object.
    FirstUseKnownHosts(std::vector<std::filesystem::path> readOnlyFiles, std::filesystem::path ownFile,
                       const platform::Clock& clock = platform::systemClock());
    // `file` alone, read and appended.
    explicit FirstUseKnownHosts(std::filesystem::path file, const platform::Clock& clock = platform::systemClock());

    // The verification over the process-wide store; one object for the process.
    static std::shared_ptr<FirstUseKnownHosts> getDefault();

    // Throws platform::IOException when a file of the store exists but cannot be read.
    bool acceptHostKey(const std::string& hostName, const common::ssh::components::SshPublicKey& key) override;

    // Names the file and line of the key that the last refusal of `hostName` was held against,
    // and how to drop it when the host's key was changed on purpose.
    std::optional<std::string> refusalAdvice(const std::string& hostName) const override;

    // The file new hosts are appended to.
    const std::filesystem::path& getOwnFile() const noexcept;

private:
    class Store;
    std::shared_ptr<Store> store_;
    const platform::Clock& clock_;
};

}  // namespace client
