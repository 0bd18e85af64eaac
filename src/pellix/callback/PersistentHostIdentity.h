#pragma once
// The node's host keys for the callback link and the proxy's authorised cloud keys, on disk
// beside one primary key file (*name*): a pending key (*name*.pending) and its activation marker
// (*name*.pending-active) placed from outside to stage a host-key rotation, additional keys of
// other algorithms (*name*.additional-<alg>), the authorised cloud key file
// (*name*.authorized-cloud.pub) and the cloud key the configuration last supplied
// (*name*.authorized-cloud.seed). Every file is written to an owner-only temporary file in the
// same directory and then moved into place atomically or, for a first creation, published as a
// hard link that never replaces an existing name, so concurrent first starts agree on one file.
//
// Threads: the operations marked "locked" exclude each other through the identity's mutex; the
// others take no lock. Cloud-key queries read the file afresh every time.
// Failures: platform::IOException for files and key texts, platform::IllegalStateException for
// the refusals named below, platform::NullPointerException for a missing argument.
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/ssh/components/SshKeyPair.h"

namespace pellix::callback {

class PersistentHostIdentity {
public:
    // The authorised cloud keys: the active one and every listed one, canonical texts.
    class CloudKeyState {
    public:
        // NullPointerException "active" for an empty active key, IllegalArgumentException
        // "active key must be present" when it is not listed.
        CloudKeyState(std::string active, std::vector<std::string> keys);
        const std::string& active() const noexcept { return active_; }
        const std::vector<std::string>& keys() const noexcept { return keys_; }

    private:
        std::string active_;
        std::vector<std::string> keys_;
    };

    // Loads the identity, first creating the primary key (ed25519) when the file is missing.
    static std::shared_ptr<PersistentHostIdentity> loadOrCreate(const std::filesystem::path& privateKeyPath);
    static std::shared_ptr<PersistentHostIdentity> load(const std::filesystem::path& privateKeyPath);
    // The algorithm, one space and the Base64 blob of a key given in any public-key text.
    static std::string canonicalPublicKey(const std::string& keyText);

    const std::filesystem::path& privateKeyPath() const noexcept { return privateKeyPath_; }
    common::ssh::components::SshKeyPair hostKeyPair() const;
    std::optional<common::ssh::components::SshKeyPair> pendingHostKeyPair() const;
    std::string hostPublicKey() const;
    std::string hostFingerprint() const;
    bool pendingActivated() const;

    // The host keys to offer on the link. IllegalStateException "Unable to reload the primary
    // host key" when the primary file no longer reads.
    std::vector<common::ssh::components::SshKeyPair> hostKeyPairs() const;
    // Locked. Makes an activated pending key permanent; nothing when none is activated.
    void completePendingHostKeyRotation();

    // Records the configured cloud key: creates the cloud key file from it when there is none;
    // otherwise answers the stored active key when the configured key is that key, or is the key
    // the configuration gave before the proxy rotated to the active one. Any other key fails with
    // IllegalStateException "Authorized cloud public key cannot be changed in place", followed by
    // how the operator re-keys (delete the cloud key file and start with the new key).
    std::string authorizeCloudPublicKey(const std::string& keyText);
    // Locked. Adds the key and makes it active.
    void addAuthorizedCloudPublicKey(const std::string& keyText);
    // Locked. Removes the key; IllegalStateException for the only one.
    void removeAuthorizedCloudPublicKey(const std::string& keyText);
    // Locked. Keeps only the active key.
    void completeCloudKeyRotation();
    // The stored active key; none when no cloud key file exists.
    std::optional<std::string> authorizedCloudPublicKey() const;
    // Locked. The stored keys in file order; empty when no cloud key file exists.
    std::vector<std::string> authorizedCloudPublicKeys() const;

    std::filesystem::path cloudKeyPath() const;

private:
    PersistentHostIdentity() = default;
    void refreshDescription();
    std::optional<CloudKeyState> loadCloudKeyState() const;
    CloudKeyState loadExistingCloudKeyState() const;
    void writeCloudKeyState(const CloudKeyState& state, bool publishNew) const;
    std::filesystem::path companion(const std::string& suffix) const;

    std::filesystem::path privateKeyPath_;
    mutable std::mutex mutex_;  // locked operations; also guards the fields below
    common::ssh::components::SshKeyPair hostKeyPair_;
    std::optional<common::ssh::components::SshKeyPair> pendingHostKeyPair_;
    std::vector<common::ssh::components::SshKeyPair> additionalHostKeyPairs_;
    std::string hostPublicKey_;
    std::string hostFingerprint_;
    bool pendingActivated_ = false;
};

}  // namespace pellix::callback
