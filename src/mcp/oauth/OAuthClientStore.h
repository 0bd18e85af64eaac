#pragma once
// The registered clients' file, "oauth-clients.json" in the OAuth state directory: one compact
// JSON array of {"client_id", "client_name", "redirect_uris"} objects, with "registered_at"
// (milliseconds since the epoch) and "authorized" (whether the client ever obtained a token) once
// a status is known. Saves replace the file
// through a temporary file and a move, owner-only (0600), so a crash never leaves half a file.
// A new registration is appended in place instead (its object and a new closing bracket written
// over the old one), so it costs what it adds, not the whole store; the file stays one JSON
// array. An append cut short by a crash leaves an unfinished last object, which load drops (the
// next write then replaces the file whole). Dropped registrations stay in the file until the
// next whole save; the handler drops them again after a load.
//
// Threads: load, save and append run one at a time on the store's own lock.
#include <cstddef>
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

    // Adds one client at the end of the file. False, with nothing written, when the file is not
    // one that save or append left (missing, or damaged and not yet replaced): the caller then
    // saves whole. Throws platform::IOException; the next append is then refused.
    bool append(const OAuthClient& client, const OAuthClientStatus& status);
    // The bytes the file holds, as this store last loaded or wrote it.
    std::size_t fileBytes() const;
    // What one client adds to the file, about (its status written as the longest one).
    static std::size_t storedSize(const OAuthClient& client);

    const std::filesystem::path& file() const noexcept { return file_; }

private:
    const std::filesystem::path file_;
    mutable std::mutex mutex_;
    mutable std::size_t fileBytes_ = 0;
    // Set when the file was found or left damaged: the next write replaces it whole.
    mutable bool rewriteDue_ = false;
};

}  // namespace mcp::oauth
