#pragma once
// Who may use a file, as its file store expresses it: POSIX permission bits, or an access-control
// list of allow and deny entries per principal. Callers that keep secrets restrict and check
// their files through this interface, so a store with access-control lists gets its own
// implementation beside the POSIX one. Every operation looks at the path itself and never
// follows a final symbolic link. Implementations are stateless and may be shared by threads.
#include <filesystem>
#include <string>
#include <vector>

namespace platform {

enum class AclEntryType { ALLOW, DENY, AUDIT, ALARM };

// One access-control entry; permissions and flags by their names ("READ_DATA", "FILE_INHERIT").
struct AclEntry {
    AclEntryType type = AclEntryType::ALLOW;
    std::string principal;
    std::vector<std::string> permissions;
    std::vector<std::string> flags;
};

class FileSecurity {
public:
    virtual ~FileSecurity() = default;

    // Whether the path's file store keeps POSIX permission bits.
    virtual bool supportsPosixPermissions(const std::filesystem::path& path) = 0;
    // Whether the path offers an access-control list.
    virtual bool hasAclView(const std::filesystem::path& path) = 0;
    // The permission bits (07777) of the entry.
    virtual unsigned posixPermissions(const std::filesystem::path& path) = 0;
    virtual void setPosixPermissions(const std::filesystem::path& path, unsigned mode) = 0;
    // The owning principal's name (the user id in decimal where the name is unknown).
    virtual std::string owner(const std::filesystem::path& path) = 0;
    virtual std::vector<AclEntry> acl(const std::filesystem::path& path) = 0;
    virtual void setAcl(const std::filesystem::path& path, const std::vector<AclEntry>& entries) = 0;

    // The implementation for this operating system's file stores (POSIX bits; no lists).
    static FileSecurity& system();
};

}  // namespace platform
