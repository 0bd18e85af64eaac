#pragma once
// A local file or directory held open by descriptor, for code that must act on exactly the
// object it judged: the kernel resolves a path once (links and ".." as it always applies them),
// the object is judged through the descriptor (device and inode, the path the kernel reports for
// it, the directories above it), and every later read, write or entry below a directory goes
// through that descriptor, never through the name again.
//
// Movable, not copyable; the destructor closes. Any thread, one owner at a time.
#include <compare>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/FileSystem.h"

namespace platform {

// What identifies a file on this machine however it is named: its device and inode.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    auto operator<=>(const FileIdentity&) const = default;
};

// The entry is a symbolic link where the caller asked that none be followed.
class SymbolicLinkException : public FileSystemException {
public:
    explicit SymbolicLinkException(std::string file)
        : FileSystemException(std::move(file), {}, "is a symbolic link, which is not followed") {}
};

class LocalDescriptor {
public:
    enum class Kind {
        ANY,        // whatever is there, not read (a path-only descriptor)
        FILE,       // a regular file, opened for reading
        DIRECTORY,  // a directory, opened for listing
        READABLE,   // a regular file or a directory, opened as FILE or DIRECTORY would open it
    };

    // Opens `path` following links as the kernel does. A FILE or DIRECTORY that is something
    // else throws FileSystemException ("is not a regular file" / NotDirectoryException); a
    // FIFO or device is never opened for reading, so opening never blocks. Throws the
    // FileSystemException kinds for a missing or inaccessible path.
    static LocalDescriptor open(const std::filesystem::path& path, Kind kind);
    // The identity of what `path` names now, or nothing when it does not exist.
    static std::optional<FileIdentity> identityOf(const std::filesystem::path& path, bool followLinks);
    // The identities of the regular files standard output and standard error write to, however
    // those files are named (or unnamed) now.
    static std::vector<FileIdentity> standardStreamIdentities();
    // The identity of what a channel has open.
    static FileIdentity identityOf(const FileChannel& channel);

    LocalDescriptor() = default;
    LocalDescriptor(LocalDescriptor&& other) noexcept;
    LocalDescriptor& operator=(LocalDescriptor&& other) noexcept;
    LocalDescriptor(const LocalDescriptor&) = delete;
    LocalDescriptor& operator=(const LocalDescriptor&) = delete;
    ~LocalDescriptor();

    bool isOpen() const noexcept { return fd_ >= 0; }
    FileIdentity identity() const;
    FileStatus status() const;
    // The absolute path the kernel reports for the object (with " (deleted)" after a removed one).
    std::filesystem::path kernelPath() const;
    // This directory and each directory above it up to the root, as ".." leads (across mounts).
    std::vector<FileIdentity> ancestry() const;

    // An entry of this directory by one name, never following a final link unless told:
    // a link there throws SymbolicLinkException. Kinds as for open.
    LocalDescriptor openEntry(const std::string& name, Kind kind, bool followLinks) const;
    // The entry's own status (a final link not followed); nothing when there is none.
    std::optional<FileStatus> entryStatus(const std::string& name) const;
    std::optional<FileIdentity> entryIdentity(const std::string& name) const;
    // Creates a directory entry; false when the name is taken already (by anything).
    bool createDirectory(const std::string& name, unsigned mode) const;
    // Creates a new regular file for writing (never an existing name, never through a link).
    FileChannel createFile(const std::string& name, unsigned mode) const;
    // Renames one entry of this directory over another (rename(2): a link at `to` is replaced,
    // not followed).
    void renameEntry(const std::string& from, const std::string& to) const;
    void removeEntry(const std::string& name) const;
    // The names in this directory (opened as DIRECTORY), without "." and "..".
    std::vector<std::string> names() const;
    // Sets the permission bits of this object (not a path-only descriptor).
    void changeMode(unsigned mode) const;
    // A path that leads through this directory's descriptor to `name` in it, for calls that
    // take only a path (binding a unix socket): valid while this descriptor is open.
    std::string pathThrough(const std::string& name) const;
    // A regular file opened as FILE becomes a channel reading the same descriptor.
    FileChannel intoChannel() &&;

    static void changeMode(const FileChannel& channel, unsigned mode);

private:
    LocalDescriptor(int fd, std::string shown) : fd_(fd), shown_(std::move(shown)) {}
    int fd_ = -1;
    std::string shown_;  // the path it was opened by, for messages
};

}  // namespace platform
