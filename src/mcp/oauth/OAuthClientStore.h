#pragma once
// The registered clients' file, "oauth-clients.json" in the OAuth state directory: one compact
// JSON array of {"client_id", "client_name", "redirect_uris"} objects, with "registered_at"
// (milliseconds since the epoch) and "authorized" (whether the client ever obtained a token) once
// a status is known. Saves replace the file
// through a temporary file and a move, owner-only (0600), so a crash never leaves half a file.
//
// Threads: load and save run one at a time on the store's own lock.
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "mcp/oauth/OAuthClient.h"

namespace mcp::oauth {

// What the server knows of a registration beyond the client itself.
struct OAuthClientStatus {
    // -1 when the file predates the field.
    std::int64_t registeredAtMillis = -1;
    bool authorized = false;
};

class OAuthClientStore {
public:
    static constexpr const char* FILE_NAME = "oauth-clients.json";

    explicit OAuthClientStore(std::filesystem::path file);

    // The stored clients by id (a later entry with a repeated id wins); an empty table when the
    // file does not exist. Throws platform::IOException for a file that cannot be read or holds
    // anything but a valid client array.
    // `statuses`, when given, receives the status of each client that has one in the file.
    std::map<std::string, OAuthClient> load(std::map<std::string, OAuthClientStatus>* statuses = nullptr) const;
    // Replaces the file with these clients, creating its directory (owner-only) when missing.
    // Throws platform::IOException; the previous file then stays as it was.
    // A client's status is written when `statuses` has one for it.
    void save(const std::vector<OAuthClient>& clients,
              const std::map<std::string, OAuthClientStatus>& statuses = {}) const;

    const std::filesystem::path& file() const noexcept { return file_; }

private:
    const std::filesystem::path file_;
    mutable std::mutex mutex_;
};

}  // namespace mcp::oauth
