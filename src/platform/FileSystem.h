#pragma once
// The file-system calls behind the local file layer: status, links, moves, attribute changes,
// listings, volumes and open channels, each reporting what it could not do.
//
// Confinement: every call that names an entry takes an optional `beneath` root. When it is
// given, the entry's parent directory is opened first and its real path is checked to lie
// within the root, and the call then works on the entry through that open directory without
// following a final symbolic link. So a link swapped in for the entry, or for a directory on
// the way, after the caller resolved and checked the path cannot carry the call outside the
// root. Callers pass the path they resolved (links already followed) when they mean to follow.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/Errors.h"

namespace platform {

// An I/O failure about one file (and perhaps a second one). Its message is the file, ": " and
// the reason when there is a reason, else the file alone.
class FileSystemException : public IOException {
public:
    FileSystemException(std::string file, std::string otherFile, std::string reason);
    const std::string& getFile() const noexcept { return file_; }
    const std::string& getOtherFile() const noexcept { return otherFile_; }
    const std::string& getReason() const noexcept { return reason_; }

private:
    std::string file_;
    std::string otherFile_;
    std::string reason_;
};

#define PLATFORM_FILE_EXCEPTION_KIND(Name)                                                     \
    class Name : public FileSystemException {                                                  \
    public:                                                                                    \
        explicit Name(std::string file, std::string otherFile = {}, std::string reason = {})   \
            : FileSystemException(std::move(file), std::move(otherFile), std::move(reason)) {} \
    };

// The path (or one on the way to it) does not exist.
PLATFORM_FILE_EXCEPTION_KIND(NoSuchFileException)
PLATFORM_FILE_EXCEPTION_KIND(AccessDeniedException)
PLATFORM_FILE_EXCEPTION_KIND(FileAlreadyExistsException)
PLATFORM_FILE_EXCEPTION_KIND(DirectoryNotEmptyException)
PLATFORM_FILE_EXCEPTION_KIND(NotDirectoryException)

#undef PLATFORM_FILE_EXCEPTION_KIND

// Throws the failure kind that matches errno for a call on `file`.
[[noreturn]] void throwFileErrno(const std::string& call, int err, const std::string& file,
                                 const std::string& otherFile = {});

enum class FileType { REGULAR, DIRECTORY, SYMLINK, OTHER };

struct FileTimeSpec {
    std::int64_t seconds = 0;
    std::int64_t nanos = 0;
};

struct FileStatus {
    FileType type = FileType::OTHER;
    std::int64_t size = 0;
    unsigned mode = 0;  // permission and special bits only (07777)
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
    FileTimeSpec accessTime;
    FileTimeSpec modifiedTime;
    FileTimeSpec changeTime;
};

// Absolute, with no empty, "." or ".." element and no trailing separator: such a path is its own
// normal form, and two of them compare element by element as text.
bool isAbsoluteNormal(std::string_view text) noexcept;
// The part of the absolute normal `path` below the absolute normal `root`, compared as text ("" for
// the root itself); nothing when it does not lie within, so /srv/rootx is not within /srv/root.
std::optional<std::string_view> normalPathBelow(std::string_view path, std::string_view root) noexcept;

// The status of the path, or nothing when it (or a directory on the way) does not exist.
std::optional<FileStatus> fileStatus(const std::filesystem::path& path, bool followLinks,
                                     const std::filesystem::path* beneath = nullptr);
// The absolute path with every link resolved; the path must exist (NoSuchFileException).
std::filesystem::path realPath(const std::filesystem::path& path);
// Whether the process may read (or write) the path, following links.
bool isAccessible(const std::filesystem::path& path, bool write);
// The stored target of a symbolic link, unchanged.
std::string readSymbolicLink(const std::filesystem::path& link, const std::filesystem::path* beneath = nullptr);
// Creates `link` storing `target` exactly as given.
void createSymbolicLink(const std::filesystem::path& link, const std::string& target,
                        const std::filesystem::path* beneath = nullptr);
void createHardLink(const std::filesystem::path& link, const std::filesystem::path& existing,
                    const std::filesystem::path* beneath = nullptr);
// Moves `from` to `to` and never replaces an existing `to` (FileAlreadyExistsException). Where
// the file system refuses an atomic no-replace rename, a file is linked at `to` and then
// unlinked at `from`; a directory is then refused rather than moved with a check-then-rename race.
void moveNoReplace(const std::filesystem::path& from, const std::filesystem::path& to,
                   const std::filesystem::path* beneath = nullptr);
// Moves `from` to `to` in one atomic step, replacing an existing `to` as rename(2) does: a file
// or link over a file or link (a final link at `to` is itself replaced, never followed), a
// directory over an empty directory. The target is never removed first, so it is either the old
// entry or the moved one at every moment. A missing `from` is NoSuchFileException.
void moveReplacing(const std::filesystem::path& from, const std::filesystem::path& to,
                   const std::filesystem::path* beneath = nullptr);
// Removes a file, a link (not its target) or an empty directory.
void removeEntry(const std::filesystem::path& path, const std::filesystem::path* beneath = nullptr);
// Creates one directory (0777 less the umask).
void createDirectory(const std::filesystem::path& path, const std::filesystem::path* beneath = nullptr);
// Sets access and modification times of the entry itself (not following a final link); an
// absent time is left unchanged.
void setTimes(const std::filesystem::path& path, std::optional<FileTimeSpec> accessTime,
              std::optional<FileTimeSpec> modifiedTime, const std::filesystem::path* beneath = nullptr);
// Following links (unless confined, see above): size (shortens or extends), owner and group
// ids (absent ids stay), permission and special bits.
void setSize(const std::filesystem::path& path, std::int64_t size, const std::filesystem::path* beneath = nullptr);
void changeOwner(const std::filesystem::path& path, std::optional<std::uint32_t> uid, std::optional<std::uint32_t> gid,
                 const std::filesystem::path* beneath = nullptr);
void changeMode(const std::filesystem::path& path, unsigned mode, const std::filesystem::path* beneath = nullptr);
// The entry names of a directory, without "." and "..", in the system's order.
std::vector<std::string> listDirectory(const std::filesystem::path& path,
                                       const std::filesystem::path* beneath = nullptr);

// A directory held open as a path-only descriptor, under which later lookups are resolved by
// the kernel. Movable, not copyable; closed by the destructor. Any thread: the descriptor is
// only read.
class DirectoryDescriptor {
public:
    // Opens the directory, following links to it. Throws NoSuchFileException, NotDirectoryException,
    // AccessDeniedException, FileSystemException.
    static DirectoryDescriptor open(const std::filesystem::path& path);

    DirectoryDescriptor() = default;
    DirectoryDescriptor(DirectoryDescriptor&& other) noexcept;
    DirectoryDescriptor& operator=(DirectoryDescriptor&& other) noexcept;
    DirectoryDescriptor(const DirectoryDescriptor&) = delete;
    DirectoryDescriptor& operator=(const DirectoryDescriptor&) = delete;
    ~DirectoryDescriptor();

    bool isOpen() const noexcept { return fd_ >= 0; }
    int descriptor() const noexcept { return fd_; }

private:
    friend class DirectoryListing;
    explicit DirectoryDescriptor(int fd) : fd_(fd) {}
    int fd_ = -1;
};

// From now on, calls confined beneath `root` (the same path text) open the entry's parent through
// `directory` with openat2(2) and RESOLVE_BENEATH, so the kernel keeps them within it, instead of
// opening the parent by path and reading back where it landed. Only while `directory` lives: the
// registration holds it weakly. Without openat2(2) the calls fall back to the check by path.
void confineBeneath(const std::filesystem::path& root, const std::shared_ptr<const DirectoryDescriptor>& directory);

enum class BeneathLookup {
    FOUND,    // it exists, reached without leaving the directory and without any symbolic link
    MISSING,  // an element of it does not exist, and none before it is a symbolic link
    UNSURE    // anything else: a link on the way (the last element included), a file where a
              // directory should be, no search permission, a kernel without openat2(2)
};
// Looks `relative` up beneath `root` with openat2(2), RESOLVE_BENEATH and RESOLVE_NO_SYMLINKS:
// the kernel itself refuses every way out, so FOUND proves that `root` joined with `relative`
// is the entry's canonical path at that moment. An empty or "." path is the root. Never throws.
// With `status`, a FOUND entry's status is read through the descriptor the lookup holds (the
// entry itself, which cannot be a link), so the caller needs no second look; a status that
// cannot be read makes the answer UNSURE.
BeneathLookup lookUpBeneath(const DirectoryDescriptor& root, const std::filesystem::path& relative,
                            FileStatus* status = nullptr) noexcept;

// The entries of one directory, named once when it is opened and each looked at later through
// the directory's own descriptor (never by path), so that a listing costs one call per entry and
// a link swapped in for the directory meanwhile changes nothing. Movable; closes its descriptor.
class DirectoryListing {
public:
    // Confined as the other calls are (see above); a final link is then refused. Throws what
    // listDirectory throws.
    static DirectoryListing open(const std::filesystem::path& path, const std::filesystem::path* beneath = nullptr);

    DirectoryListing(DirectoryListing&&) noexcept = default;
    DirectoryListing& operator=(DirectoryListing&&) noexcept = default;

    // Without "." and "..", in the system's order.
    const std::vector<std::string>& names() const noexcept { return names_; }
    // The entry's own status (a final link not followed); nothing when it is gone. Throws
    // FileSystemException kinds for other failures.
    std::optional<FileStatus> entryStatus(const std::string& name) const;

private:
    DirectoryListing(DirectoryDescriptor directory, std::vector<std::string> names)
        : directory_(std::move(directory)), names_(std::move(names)) {}
    DirectoryDescriptor directory_;
    std::vector<std::string> names_;
};

std::optional<std::uint32_t> userIdOf(const std::string& name);
std::optional<std::uint32_t> groupIdOf(const std::string& name);
std::optional<std::string> userNameOf(std::uint32_t uid);
std::optional<std::string> groupNameOf(std::uint32_t gid);

struct VolumeStatus {
    std::int64_t blockSize = 0;
    std::int64_t totalBytes = 0;
    std::int64_t freeBytes = 0;
    std::int64_t userFreeBytes = 0;
    std::int64_t files = 0;          // inodes in all
    std::int64_t freeFiles = 0;      // inodes free
    std::int64_t userFreeFiles = 0;  // inodes free to an unprivileged user
    std::uint64_t id = 0;            // the file-system id, stable for one mounted store
    bool readOnly = false;
};
VolumeStatus volumeStatus(const std::filesystem::path& path);

// Whether an absolute, normal path lies in this process's own entries of /proc: /proc/self,
// /proc/thread-self, /proc/<pid> or /proc/<tid> of one of its threads. Its memory, environment,
// descriptors and working directory are reachable there.
bool isOwnProcessEntry(const std::filesystem::path& path);
// The files that standard output and standard error write to when they are regular files (a
// log redirected by whoever started the program), as the system names them; nothing for a
// terminal, a pipe or a closed stream.
std::vector<std::filesystem::path> standardStreamFiles();

struct OpenOptions {
    bool read = false;
    bool write = false;
    bool append = false;
    bool truncate = false;
    bool create = false;
    bool createNew = false;
};

// A file opened with options, read and written at a position. Not thread-safe; the owner
// serialises. Closing is idempotent; the destructor closes without throwing.
class FileChannel {
public:
    // Read without write or append, with append, with truncate, or neither read nor write:
    // as the options say; read with append, and append with truncate, throw
    // IllegalArgumentException. Create options take effect only when writing. Confined beneath a
    // registered root, a path without any link is opened in one call beneath it; any other, or
    // any failure, goes the parent route described above.
    static FileChannel open(const std::filesystem::path& path, const OpenOptions& options,
                            const std::filesystem::path* beneath = nullptr);

    FileChannel() = default;
    FileChannel(FileChannel&& other) noexcept;
    FileChannel& operator=(FileChannel&& other) noexcept;
    FileChannel(const FileChannel&) = delete;
    FileChannel& operator=(const FileChannel&) = delete;
    ~FileChannel();

    bool isOpen() const noexcept { return fd_ >= 0; }
    // Up to out.size() bytes from the position; -1 at the end of the file.
    std::int64_t read(std::span<std::uint8_t> out);
    // All bytes at the position (at the end when opened for appending).
    void write(std::span<const std::uint8_t> bytes);
    std::int64_t position() const;
    void seek(std::int64_t position);
    // As read and write, at `position` and leaving the channel's own position where it was: one
    // system call instead of a seek and a read or write. Not for a channel opened for appending,
    // whose writes go to the end wherever asked. A negative position throws
    // IllegalArgumentException.
    std::int64_t readAt(std::int64_t position, std::span<std::uint8_t> out);
    void writeAt(std::int64_t position, std::span<const std::uint8_t> bytes);
    std::int64_t size() const;
    void close();

private:
    friend class LocalDescriptor;
    explicit FileChannel(int fd) : fd_(fd) {}
    int fd_ = -1;
};

}  // namespace platform
