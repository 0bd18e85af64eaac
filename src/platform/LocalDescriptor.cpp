#include "platform/LocalDescriptor.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <utility>

#include "platform/FileCalls.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

FileIdentity identityOfStat(const struct stat& st) {
    return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

struct stat statOf(int fd, const std::string& shown) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) throwFileErrno("fstat", errno, shown);
    return st;
}

// A path-only descriptor reopened for what the caller means to do with it: through
// /proc/self/fd the kernel reopens the very object the first descriptor holds.
int reopen(int pathFd, const struct stat& st, LocalDescriptor::Kind kind, const std::string& shown) {
    using Kind = LocalDescriptor::Kind;
    if (kind == Kind::ANY) return -1;
    if (kind == Kind::READABLE) {
        if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode))
            throw FileSystemException(shown, {}, "is not a regular file or directory");
        kind = S_ISDIR(st.st_mode) ? Kind::DIRECTORY : Kind::FILE;
    }
    if (kind == Kind::DIRECTORY && !S_ISDIR(st.st_mode)) throw NotDirectoryException(shown);
    if (kind == Kind::FILE && !S_ISREG(st.st_mode))
        throw FileSystemException(shown, {}, S_ISDIR(st.st_mode) ? "is a directory" : "is not a regular file");
    const int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | (kind == Kind::DIRECTORY ? O_DIRECTORY : 0);
    int fd = retrying([&] { return ::open(descriptorPath(pathFd).c_str(), flags); });
    if (fd < 0) throwFileErrno("open", errno, shown);
    return fd;
}

}  // namespace

LocalDescriptor LocalDescriptor::open(const fs::path& path, Kind kind) {
    int fd = retrying([&] { return ::open(path.c_str(), O_PATH | O_CLOEXEC); });
    if (fd < 0) throwFileErrno("open", errno, path.string());
    LocalDescriptor held(fd, path.string());
    if (kind == Kind::ANY) return held;
    const int opened = reopen(fd, statOf(fd, held.shown_), kind, held.shown_);
    return LocalDescriptor(opened, path.string());
}

std::optional<FileIdentity> LocalDescriptor::identityOf(const fs::path& path, bool followLinks) {
    struct stat st {};
    const int result = followLinks ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
    if (result != 0) return std::nullopt;
    return identityOfStat(st);
}

std::vector<FileIdentity> LocalDescriptor::standardStreamIdentities() {
    std::vector<FileIdentity> identities;
    for (int fd : {STDOUT_FILENO, STDERR_FILENO}) {
        struct stat st {};
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) identities.push_back(identityOfStat(st));
    }
    return identities;
}

FileIdentity LocalDescriptor::identityOf(const FileChannel& channel) {
    return identityOfStat(statOf(channel.fd_, "channel"));
}

LocalDescriptor::LocalDescriptor(LocalDescriptor&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), shown_(std::move(other.shown_)) {}

LocalDescriptor& LocalDescriptor::operator=(LocalDescriptor&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        shown_ = std::move(other.shown_);
    }
    return *this;
}

LocalDescriptor::~LocalDescriptor() {
    if (fd_ >= 0) ::close(fd_);
}

FileIdentity LocalDescriptor::identity() const {
    return identityOfStat(statOf(fd_, shown_));
}

FileStatus LocalDescriptor::status() const {
    return statusOfStat(statOf(fd_, shown_));
}

fs::path LocalDescriptor::kernelPath() const {
    std::error_code ec;
    fs::path target = fs::read_symlink(descriptorPath(fd_), ec);
    if (ec) throw FileSystemException(shown_, {}, "its path cannot be read: " + ec.message());
    return target;
}

std::vector<FileIdentity> LocalDescriptor::ancestry() const {
    std::vector<FileIdentity> chain{identity()};
    int current = ::dup(fd_);
    if (current < 0) throwFileErrno("dup", errno, shown_);
    // The root's ".." is the root itself; a chain that loops for any other reason ends there too.
    std::set<FileIdentity> seen{chain.front()};
    for (;;) {
        int parent = retrying([&] { return ::openat(current, "..", O_PATH | O_DIRECTORY | O_CLOEXEC); });
        const int err = errno;
        ::close(current);
        if (parent < 0) throwFileErrno("openat", err, shown_ + "/..");
        struct stat st {};
        if (::fstat(parent, &st) != 0) {
            const int statErr = errno;
            ::close(parent);
            throwFileErrno("fstat", statErr, shown_ + "/..");
        }
        if (!seen.insert(identityOfStat(st)).second) {
            ::close(parent);
            return chain;
        }
        chain.push_back(identityOfStat(st));
        current = parent;
    }
}

LocalDescriptor LocalDescriptor::openEntry(const std::string& name, Kind kind, bool followLinks) const {
    const std::string shown = shown_ + "/" + name;
    int fd = retrying([&] { return ::openat(fd_, name.c_str(), O_PATH | O_CLOEXEC | (followLinks ? 0 : O_NOFOLLOW)); });
    if (fd < 0) throwFileErrno("openat", errno, shown);
    LocalDescriptor held(fd, shown);
    const struct stat st = statOf(fd, shown);
    if (!followLinks && S_ISLNK(st.st_mode)) throw SymbolicLinkException(shown);
    if (kind == Kind::ANY) return held;
    return LocalDescriptor(reopen(fd, st, kind, shown), shown);
}

std::optional<FileStatus> LocalDescriptor::entryStatus(const std::string& name) const {
    struct stat st {};
    if (::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return std::nullopt;
        throwFileErrno("fstatat", errno, shown_ + "/" + name);
    }
    return statusOfStat(st);
}

std::optional<FileIdentity> LocalDescriptor::entryIdentity(const std::string& name) const {
    struct stat st {};
    if (::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return std::nullopt;
        throwFileErrno("fstatat", errno, shown_ + "/" + name);
    }
    return identityOfStat(st);
}

bool LocalDescriptor::createDirectory(const std::string& name, unsigned mode) const {
    if (::mkdirat(fd_, name.c_str(), static_cast<mode_t>(mode)) == 0) return true;
    if (errno == EEXIST) return false;
    throwFileErrno("mkdirat", errno, shown_ + "/" + name);
}

FileChannel LocalDescriptor::createFile(const std::string& name, unsigned mode) const {
    int fd = retrying([&] {
        return ::openat(fd_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        static_cast<mode_t>(mode));
    });
    if (fd < 0) throwFileErrno("openat", errno, shown_ + "/" + name);
    return FileChannel(fd);
}

void LocalDescriptor::renameEntry(const std::string& from, const std::string& to) const {
    if (::renameat(fd_, from.c_str(), fd_, to.c_str()) != 0)
        throwFileErrno("renameat", errno, shown_ + "/" + from, shown_ + "/" + to);
}

void LocalDescriptor::removeEntry(const std::string& name) const {
    if (::unlinkat(fd_, name.c_str(), 0) != 0 && errno != ENOENT)
        throwFileErrno("unlinkat", errno, shown_ + "/" + name);
}

std::vector<std::string> LocalDescriptor::names() const {
    int fd = ::dup(fd_);
    if (fd < 0) throwFileErrno("dup", errno, shown_);
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        const int err = errno;
        ::close(fd);
        throwFileErrno("fdopendir", err, shown_);
    }
    std::unique_ptr<DIR, int (*)(DIR*)> stream(dir, ::closedir);
    // The duplicate shares the position: start from the first entry whatever was read before.
    ::rewinddir(dir);
    std::vector<std::string> names;
    for (;;) {
        errno = 0;
        struct dirent* d = ::readdir(dir);
        if (!d) {
            if (errno != 0) throwFileErrno("readdir", errno, shown_);
            break;
        }
        if (std::strcmp(d->d_name, ".") == 0 || std::strcmp(d->d_name, "..") == 0) continue;
        names.emplace_back(d->d_name);
    }
    return names;
}

void LocalDescriptor::changeMode(unsigned mode) const {
    if (::fchmod(fd_, static_cast<mode_t>(mode)) != 0) throwFileErrno("fchmod", errno, shown_);
}

void LocalDescriptor::changeMode(const FileChannel& channel, unsigned mode) {
    if (::fchmod(channel.fd_, static_cast<mode_t>(mode)) != 0) throwFileErrno("fchmod", errno, "channel");
}

std::string LocalDescriptor::pathThrough(const std::string& name) const {
    return descriptorPath(fd_) + "/" + name;
}

FileChannel LocalDescriptor::intoChannel() && {
    return FileChannel(std::exchange(fd_, -1));
}

}  // namespace platform
