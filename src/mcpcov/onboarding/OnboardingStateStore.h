#pragma once
// The node's onboarding state, kept encrypted (AES-256-GCM) in "onboarding-state.enc" under the
// key in "onboarding-key", both in an owner-only state directory. The store is the only reader
// and writer of those files. Callers read deep copies (`snapshot`) and change the state only
// through `update`, which writes the whole file (forced to storage, then moved into place)
// before the change becomes current.
//
// Threads: snapshot, localMcpToken and update may be called from any thread; one re-entrant
// mutex serialises them and is held across a whole update, mutator included. The constructor runs before the store is
// shared. Failures: platform::IOException for the files and the document (the texts below),
// platform::IllegalStateException for a current state that no longer decodes and for the
// cipher's failures, platform::IllegalArgumentException for a caller's bad data.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "mcpcov/onboarding/OnboardingState.h"
#include "pellix/registration/crypto/AesGcmSecretCipher.h"

namespace platform {
class FileSecurity;
}

namespace mcpcov::onboarding {

class OnboardingStateStore {
public:
    static constexpr const char* STATE_FILE = "onboarding-state.enc";
    static constexpr const char* KEY_FILE = "onboarding-key";

    // A plain value: one field per stored member, in document order.
    struct State {
#define MCPCOV_STATE_TYPE_INT std::int32_t
#define MCPCOV_STATE_TYPE_BOOL bool
#define MCPCOV_STATE_TYPE_TEXT std::optional<std::string>
#define MCPCOV_STATE_TYPE_NINT std::optional<std::int32_t>
#define MCPCOV_STATE_TYPE_NLONG std::optional<std::int64_t>
#define MCPCOV_STATE_DECLARE(kind, name, initial) MCPCOV_STATE_TYPE_##kind name = initial;
        MCPCOV_ONBOARDING_STATE_FIELDS(MCPCOV_STATE_DECLARE)
#undef MCPCOV_STATE_DECLARE
        // Members a newer version wrote that this one does not know, kept so a save after a
        // downgrade loses nothing; written after the known members, in their order.
        nlohmann::ordered_json unknownMembers = nlohmann::ordered_json::object();
    };

    // Makes the directory private, loads or creates the key and loads or creates the state.
    // `security` decides how owner-only access is expressed and checked (the OS's by default).
    explicit OnboardingStateStore(const std::filesystem::path& directory);
    OnboardingStateStore(const std::filesystem::path& directory, platform::FileSecurity& security);

    // A deep copy of the current state.
    State snapshot() const;
    // Applies the mutator to a copy, saves it and makes it current; on any failure nothing changes.
    void update(const std::function<void(State&)>& mutator);
    // The current local MCP token; IllegalStateException when it is null or blank.
    std::string localMcpToken() const;
    const std::filesystem::path& directory() const noexcept {
        return directory_;
    }

    // `bytes` random bytes as URL-safe Base64 without padding.
    static std::string randomToken(std::size_t bytes);

    // The document form of a state, and back (IOException with the document's failure texts).
    static std::string encode(const State& state);
    static State decode(const nlohmann::ordered_json& tree);

private:
    State copy(const State& state) const;
    void save(const State& state, bool firstWrite);
    void makeDirectoryPrivate();
    common::util::SecretBytes loadOrCreateKey();
    State loadOrCreateState();
    void restrictToOwner(const std::filesystem::path& path, bool directory);
    void verifyOwnerOnly(const std::filesystem::path& path, bool directory);
    std::filesystem::path createOwnerOnlyTemporaryFile(const std::string& prefix);

    platform::FileSecurity& security_;
    std::filesystem::path directory_;
    std::filesystem::path statePath_;
    std::unique_ptr<pellix::registration::crypto::AesGcmSecretCipher> cipher_;
    // Re-entrant, so a mutator that takes a snapshot of its own sees the state before the update
    // instead of deadlocking.
    mutable std::recursive_mutex mutex_;
    State current_;  // guarded by mutex_ once constructed
};

}  // namespace mcpcov::onboarding
