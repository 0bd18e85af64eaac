#include "platform/FileSystem.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/openat2.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "platform/FileCalls.h"

namespace platform {

FileSystemException::FileSystemException(std::string file, std::string otherFile, std::string reason)
    : IOException(reason.empty() ? file : file + ": " + reason),
      file_(std::move(file)),
      otherFile_(std::move(otherFile)),
      reason_(std::move(reason)) {}

void throwFileErrno(const std::string& call, int err, const std::string& file, const std::string& otherFile) {
    char buffer[256];
    std::string reason = call + ": " + ::strerror_r(err, buffer, sizeof buffer);
    switch (err) {
        case ENOENT:
            throw NoSuchFileException(file, otherFile);
        case EACCES:
        case EPERM:
            throw AccessDeniedException(file, otherFile, reason);
        case EEXIST:
            throw FileAlreadyExistsException(file, otherFile, reason);
        case ENOTEMPTY:
            throw DirectoryNotEmptyException(file, otherFile, reason);
        case ENOTDIR:
            throw NotDirectoryException(file, otherFile, reason);
        default:
            throw FileSystemException(file, otherFile, reason);
    }
}

namespace {

namespace fs = std::filesystem;

struct DirClose {
    void operator()(DIR* d) const noexcept { ::closedir(d); }
};

class Fd {
public:
    explicit Fd(int fd = -1) noexcept : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const noexcept { return fd_; }
    int release() noexcept { return std::exchange(fd_, -1); }

private:
    int fd_;
};

std::string readLinkText(int dirfd, const char* name, const std::string& forPath) {
    std::string target(256, '\0');
    for (;;) {
        ssize_t n = ::readlinkat(dirfd, name, target.data(), target.size());
        if (n < 0) throwFileErrno("readlinkat", errno, forPath);
        if (static_cast<std::size_t>(n) < target.size()) {
            target.resize(static_cast<std::size_t>(n));
            return target;
        }
        target.resize(target.size() * 2);
    }
}

// Whole-element prefix test: /srv/rootx is not within /srv/root.
bool isWithin(const fs::path& candidate, const fs::path& root) {
    auto c = candidate.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++c) {
        if (r->empty()) continue;  // a trailing separator
        if (c == candidate.end() || *c != *r) return false;
    }
    return true;
}

// The open directories that confined calls resolve beneath, by the root's path text.
struct ConfinedRoots {
    std::mutex mutex;
    std::unordered_map<std::string, std::weak_ptr<const DirectoryDescriptor>> roots;  // guarded by mutex
};

ConfinedRoots& confinedRoots() {
    static ConfinedRoots roots;
    return roots;
}

std::shared_ptr<const DirectoryDescriptor> confinedRootFor(const fs::path& root) {
    ConfinedRoots& all = confinedRoots();
    std::lock_guard lock(all.mutex);
    auto it = all.roots.find(root.native());
    return it == all.roots.end() ? nullptr : it->second.lock();
}

// The path below `root` as written, element by element; none when it does not lie within.
std::optional<fs::path> relativeWithin(const fs::path& path, const fs::path& root) {
    // The usual case, both normal already, is a comparison of text: no element lists to build.
    const std::string& text = path.native();
    const std::string& prefix = root.native();
    if (isAbsoluteNormal(text) && isAbsoluteNormal(prefix)) {
        auto below = normalPathBelow(text, prefix);
        return below ? std::optional<fs::path>(fs::path(*below)) : std::nullopt;
    }
    auto element = path.begin();
    for (auto r = root.begin(); r != root.end(); ++r) {
        if (r->empty()) continue;
        if (element == path.end() || *element != *r) return std::nullopt;
        ++element;
    }
    fs::path relative;
    for (; element != path.end(); ++element)
        if (!element->empty() && *element != ".") relative /= *element;
    return relative;
}

// Opens the directory `relative` beneath `root`, the kernel refusing every way out; -1 with errno.
int openBeneath(const DirectoryDescriptor& root, const fs::path& relative) {
    const std::string text = relative.empty() ? std::string(".") : relative.string();
    struct open_how how {};
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    long fd;
    do {
        fd = ::syscall(SYS_openat2, root.descriptor(), text.c_str(), &how, sizeof how);
    } while (fd < 0 && (errno == EINTR || errno == EAGAIN));
    return static_cast<int>(fd);
}

// An entry reached through its open parent directory.
struct Entry {
    Fd dir;
    std::string name;
    bool confined = false;
    int noFollow(bool followLinks) const { return (confined || !followLinks) ? AT_SYMLINK_NOFOLLOW : 0; }
};

Entry openEntry(const fs::path& path, const fs::path* beneath) {
    fs::path normal = path.lexically_normal();
    fs::path parent = normal.has_filename() ? normal.parent_path() : normal;
    std::string name = normal.has_filename() ? normal.filename().string() : ".";
    if (parent.empty()) parent = ".";
    if (beneath) {
        if (auto root = confinedRootFor(*beneath)) {
            if (auto relative = relativeWithin(parent, *beneath)) {
                int fd = openBeneath(*root, *relative);
                if (fd >= 0) return Entry{Fd(fd), std::move(name), true};
                if (errno == EXDEV || errno == ELOOP)
                    throw AccessDeniedException(path.string(), {}, "resolves outside the confined directory");
                // Without openat2 (or where a filter refuses it) the parent is checked by path.
                if (errno != ENOSYS && errno != EPERM && errno != EINVAL)
                    throwFileErrno("openat2", errno, path.string());
            }
        }
    }
    int fd = retrying([&] { return ::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC); });
    if (fd < 0) throwFileErrno("open", errno, path.string());
    Entry entry{Fd(fd), std::move(name), beneath != nullptr};
    if (beneath) {
        std::string dirPath = readLinkText(AT_FDCWD, descriptorPath(fd).c_str(), path.string());
        fs::path reached = entry.name == "." ? fs::path(dirPath) : fs::path(dirPath) / entry.name;
        if (!isWithin(reached, *beneath))
            throw AccessDeniedException(path.string(), {}, "resolves outside the confined directory");
    }
    return entry;
}

// Opens the whole path beneath a registered root in one call, with no link anywhere on the way
// (stricter than the parent route, which allows links within the root); -1 when that cannot be
// done for any reason, and the caller takes the parent route, which also names the failure.
int openStrictlyBeneath(const fs::path& path, const fs::path& beneath, int flags) {
    auto root = confinedRootFor(beneath);
    if (!root) return -1;
    auto relative = isAbsoluteNormal(path.native()) ? relativeWithin(path, beneath)
                                                    : relativeWithin(path.lexically_normal(), beneath);
    if (!relative || relative->empty()) return -1;
    struct open_how how {};
    how.flags = static_cast<std::uint64_t>(flags | O_NOFOLLOW);
    if (flags & O_CREAT) how.mode = 0666;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    long fd;
    do {
        fd = ::syscall(SYS_openat2, root->descriptor(), relative->c_str(), &how, sizeof how);
    } while (fd < 0 && (errno == EINTR || errno == EAGAIN));
    return static_cast<int>(fd);
}

// A path-only descriptor of the entry for calls that follow links; when confined, a link
// found where the caller resolved a file means it was swapped in, and is refused.
Fd openForAttributes(const fs::path& path, const fs::path* beneath) {
    if (!beneath) return Fd();
    Entry entry = openEntry(path, beneath);
    int fd = retrying([&] { return ::openat(entry.dir.get(), entry.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC); });
    if (fd < 0) throwFileErrno("openat", errno, path.string());
    Fd held(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) throwFileErrno("fstat", errno, path.string());
    if (S_ISLNK(st.st_mode))
        throw AccessDeniedException(path.string(), {}, "a symbolic link appeared after the path was checked");
    return held;
}

// The directory at the path, opened for reading its names; beneath a confined root the last
// component may not be a symbolic link.
int openDirectory(const fs::path& path, const fs::path* beneath) {
    if (beneath) {
        int fd = openStrictlyBeneath(path, *beneath, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd >= 0) return fd;
    }
    Entry entry = openEntry(path, beneath);
    int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (beneath ? O_NOFOLLOW : 0);
    int fd = retrying([&] { return ::openat(entry.dir.get(), entry.name.c_str(), flags); });
    if (fd < 0) throwFileErrno("openat", errno, path.string());
    return fd;
}

// Reads every name but "." and ".." through the descriptor, which it closes.
std::vector<std::string> readNames(int fd, const fs::path& path) {
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        int err = errno;
        ::close(fd);
        throwFileErrno("fdopendir", err, path.string());
    }
    std::unique_ptr<DIR, DirClose> stream(dir);
    std::vector<std::string> names;
    for (;;) {
        errno = 0;
        struct dirent* d = ::readdir(dir);
        if (!d) {
            if (errno != 0) throwFileErrno("readdir", errno, path.string());
            break;
        }
        if (std::strcmp(d->d_name, ".") == 0 || std::strcmp(d->d_name, "..") == 0) continue;
        names.emplace_back(d->d_name);
    }
    return names;
}

std::size_t lookupBufferSize() {
    long n = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    return n > 0 ? static_cast<std::size_t>(n) : 16384;
}

FileTimeSpec timeOf(const struct timespec& t) {
    return {static_cast<std::int64_t>(t.tv_sec), t.tv_nsec};
}

}  // namespace

FileStatus statusOfStat(const struct stat& st) {
    FileStatus status;
    if (S_ISLNK(st.st_mode))
        status.type = FileType::SYMLINK;
    else if (S_ISDIR(st.st_mode))
        status.type = FileType::DIRECTORY;
    else if (S_ISREG(st.st_mode))
        status.type = FileType::REGULAR;
    else
        status.type = FileType::OTHER;
    status.size = static_cast<std::int64_t>(st.st_size);
    status.mode = st.st_mode & 07777;
    status.uid = st.st_uid;
    status.gid = st.st_gid;
    status.accessTime = timeOf(st.st_atim);
    status.modifiedTime = timeOf(st.st_mtim);
    status.changeTime = timeOf(st.st_ctim);
    return status;
}

bool isAbsoluteNormal(std::string_view text) noexcept {
    if (text.empty() || text.front() != '/') return false;
    if (text.size() == 1) return true;
    if (text.back() == '/') return false;
    std::size_t start = 1;
    while (start <= text.size()) {
        std::size_t end = text.find('/', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view element = text.substr(start, end - start);
        if (element.empty() || element == "." || element == "..") return false;
        start = end + 1;
    }
    return true;
}

std::optional<std::string_view> normalPathBelow(std::string_view path, std::string_view root) noexcept {
    if (root == "/") return path.substr(1);
    if (path.substr(0, root.size()) != root) return std::nullopt;
    if (path.size() == root.size()) return std::string_view();
    if (path[root.size()] != '/') return std::nullopt;
    return path.substr(root.size() + 1);
}

std::optional<FileStatus> fileStatus(const fs::path& path, bool followLinks, const fs::path* beneath) {
    Entry entry = [&]() -> Entry {
        try {
            return openEntry(path, beneath);
        } catch (const NoSuchFileException&) {
            return Entry{Fd(), {}, false};
        } catch (const NotDirectoryException&) {
            return Entry{Fd(), {}, false};
        }
    }();
    if (entry.dir.get() < 0) return std::nullopt;
    struct stat st {};
    if (::fstatat(entry.dir.get(), entry.name.c_str(), &st, entry.noFollow(followLinks)) != 0) {
        if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) return std::nullopt;
        throwFileErrno("fstatat", errno, path.string());
    }
    return statusOfStat(st);
}

fs::path realPath(const fs::path& path) {
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
    if (!resolved) throwFileErrno("realpath", errno, path.string());
    return fs::path(resolved.get());
}

bool isAccessible(const fs::path& path, bool write) {
    return ::access(path.c_str(), write ? W_OK : R_OK) == 0;
}

std::string readSymbolicLink(const fs::path& link, const fs::path* beneath) {
    Entry entry = openEntry(link, beneath);
    return readLinkText(entry.dir.get(), entry.name.c_str(), link.string());
}

void createSymbolicLink(const fs::path& link, const std::string& target, const fs::path* beneath) {
    Entry entry = openEntry(link, beneath);
    if (::symlinkat(target.c_str(), entry.dir.get(), entry.name.c_str()) != 0)
        throwFileErrno("symlinkat", errno, link.string(), target);
}

void createHardLink(const fs::path& link, const fs::path& existing, const fs::path* beneath) {
    Entry at = openEntry(link, beneath);
    Entry from = openEntry(existing, beneath);
    if (::linkat(from.dir.get(), from.name.c_str(), at.dir.get(), at.name.c_str(), 0) != 0)
        throwFileErrno("linkat", errno, link.string(), existing.string());
}

void moveNoReplace(const fs::path& from, const fs::path& to, const fs::path* beneath) {
    Entry source = openEntry(from, beneath);
    Entry target = openEntry(to, beneath);
    if (::renameat2(source.dir.get(), source.name.c_str(), target.dir.get(), target.name.c_str(), RENAME_NOREPLACE) ==
        0)
        return;
    int err = errno;
    if (err != EINVAL && err != ENOSYS && err != EOPNOTSUPP)
        throwFileErrno("renameat2", err, from.string(), to.string());
    // The file system cannot promise not to replace: a hard link fails on an existing target.
    struct stat st {};
    if (::fstatat(source.dir.get(), source.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        throwFileErrno("fstatat", errno, from.string());
    if (S_ISDIR(st.st_mode))
        throw FileSystemException(from.string(), to.string(),
                                  "renameat2: moving a directory without replacing is not supported here");
    if (::linkat(source.dir.get(), source.name.c_str(), target.dir.get(), target.name.c_str(), 0) != 0)
        throwFileErrno("linkat", errno, from.string(), to.string());
    if (::unlinkat(source.dir.get(), source.name.c_str(), 0) != 0)
        throwFileErrno("unlinkat", errno, from.string(), to.string());
}

void moveReplacing(const fs::path& from, const fs::path& to, const fs::path* beneath) {
    Entry source = openEntry(from, beneath);
    Entry target = openEntry(to, beneath);
    if (::renameat(source.dir.get(), source.name.c_str(), target.dir.get(), target.name.c_str()) != 0)
        throwFileErrno("renameat", errno, from.string(), to.string());
}

void removeEntry(const fs::path& path, const fs::path* beneath) {
    Entry entry = openEntry(path, beneath);
    struct stat st {};
    if (::fstatat(entry.dir.get(), entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        throwFileErrno("fstatat", errno, path.string());
    int flags = S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0;
    if (::unlinkat(entry.dir.get(), entry.name.c_str(), flags) != 0) throwFileErrno("unlinkat", errno, path.string());
}

void createDirectory(const fs::path& path, const fs::path* beneath) {
    Entry entry = openEntry(path, beneath);
    if (::mkdirat(entry.dir.get(), entry.name.c_str(), 0777) != 0) throwFileErrno("mkdirat", errno, path.string());
}

void setTimes(const fs::path& path, std::optional<FileTimeSpec> accessTime, std::optional<FileTimeSpec> modifiedTime,
              const fs::path* beneath) {
    if (!accessTime && !modifiedTime) return;
    Entry entry = openEntry(path, beneath);
    struct timespec times[2];
    auto fill = [](struct timespec& t, const std::optional<FileTimeSpec>& v) {
        if (v) {
            t.tv_sec = static_cast<time_t>(v->seconds);
            t.tv_nsec = static_cast<long>(v->nanos);
        } else {
            t.tv_sec = 0;
            t.tv_nsec = UTIME_OMIT;
        }
    };
    fill(times[0], accessTime);
    fill(times[1], modifiedTime);
    if (::utimensat(entry.dir.get(), entry.name.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
        throwFileErrno("utimensat", errno, path.string());
}

void setSize(const fs::path& path, std::int64_t size, const fs::path* beneath) {
    Fd held = openForAttributes(path, beneath);
    std::string target = held.get() >= 0 ? descriptorPath(held.get()) : path.string();
    if (retrying([&] { return ::truncate(target.c_str(), static_cast<off_t>(size)); }) != 0)
        throwFileErrno("truncate", errno, path.string());
}

void changeOwner(const fs::path& path, std::optional<std::uint32_t> uid, std::optional<std::uint32_t> gid,
                 const fs::path* beneath) {
    if (!uid && !gid) return;
    Fd held = openForAttributes(path, beneath);
    std::string target = held.get() >= 0 ? descriptorPath(held.get()) : path.string();
    uid_t u = uid ? static_cast<uid_t>(*uid) : static_cast<uid_t>(-1);
    gid_t g = gid ? static_cast<gid_t>(*gid) : static_cast<gid_t>(-1);
    if (::chown(target.c_str(), u, g) != 0) throwFileErrno("chown", errno, path.string());
}

void changeMode(const fs::path& path, unsigned mode, const fs::path* beneath) {
    Fd held = openForAttributes(path, beneath);
    std::string target = held.get() >= 0 ? descriptorPath(held.get()) : path.string();
    if (::chmod(target.c_str(), static_cast<mode_t>(mode & 07777)) != 0) throwFileErrno("chmod", errno, path.string());
}

std::vector<std::string> listDirectory(const fs::path& path, const fs::path* beneath) {
    return readNames(openDirectory(path, beneath), path);
}

DirectoryDescriptor DirectoryDescriptor::open(const fs::path& path) {
    int fd = retrying([&] { return ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC); });
    if (fd < 0) throwFileErrno("open", errno, path.string());
    return DirectoryDescriptor(fd);
}

DirectoryDescriptor::DirectoryDescriptor(DirectoryDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

DirectoryDescriptor& DirectoryDescriptor::operator=(DirectoryDescriptor&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

DirectoryDescriptor::~DirectoryDescriptor() {
    if (fd_ >= 0) ::close(fd_);
}

void confineBeneath(const fs::path& root, const std::shared_ptr<const DirectoryDescriptor>& directory) {
    ConfinedRoots& all = confinedRoots();
    std::lock_guard lock(all.mutex);
    std::erase_if(all.roots, [](const auto& entry) { return entry.second.expired(); });
    all.roots[root.string()] = directory;
}

BeneathLookup lookUpBeneath(const DirectoryDescriptor& root, const fs::path& relative, FileStatus* status) noexcept {
    if (!root.isOpen()) return BeneathLookup::UNSURE;
    const std::string text = relative.empty() ? std::string(".") : relative.string();
    if (text.front() == '/') return BeneathLookup::UNSURE;
    struct open_how how {};
    how.flags = O_PATH | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    long fd;
    do {
        fd = ::syscall(SYS_openat2, root.descriptor(), text.c_str(), &how, sizeof how);
    } while (fd < 0 && (errno == EINTR || errno == EAGAIN));
    if (fd >= 0) {
        Fd found(static_cast<int>(fd));
        if (status) {
            struct stat st {};
            if (::fstat(found.get(), &st) != 0) return BeneathLookup::UNSURE;
            *status = statusOfStat(st);
        }
        return BeneathLookup::FOUND;
    }
    return errno == ENOENT ? BeneathLookup::MISSING : BeneathLookup::UNSURE;
}

DirectoryListing DirectoryListing::open(const fs::path& path, const fs::path* beneath) {
    DirectoryDescriptor directory(openDirectory(path, beneath));
    // The names are read through a second descriptor of the same open directory, which the
    // stream closes; the first stays for looking at the entries.
    int streamFd = retrying([&] { return ::openat(directory.descriptor(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
    if (streamFd < 0) throwFileErrno("openat", errno, path.string());
    std::vector<std::string> names = readNames(streamFd, path);
    return DirectoryListing(std::move(directory), std::move(names));
}

std::optional<FileStatus> DirectoryListing::entryStatus(const std::string& name) const {
    struct stat st {};
    if (::fstatat(directory_.descriptor(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return std::nullopt;
        throwFileErrno("fstatat", errno, name);
    }
    return statusOfStat(st);
}

std::optional<std::uint32_t> userIdOf(const std::string& name) {
    std::vector<char> buffer(lookupBufferSize());
    struct passwd entry {};
    struct passwd* found = nullptr;
    while (::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) == ERANGE)
        buffer.resize(buffer.size() * 2);
    if (!found) return std::nullopt;
    return found->pw_uid;
}

std::optional<std::uint32_t> groupIdOf(const std::string& name) {
    std::vector<char> buffer(lookupBufferSize());
    struct group entry {};
    struct group* found = nullptr;
    while (::getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) == ERANGE)
        buffer.resize(buffer.size() * 2);
    if (!found) return std::nullopt;
    return found->gr_gid;
}

namespace {

// Names of ids, kept a few seconds: a listing asks for the same few owners once per entry, and
// each lookup reads the account databases. A renamed account shows within the lifetime.
class IdNameCache {
public:
    template <typename Lookup>
    std::optional<std::string> get(std::uint32_t id, Lookup&& lookup) {
        const auto now = std::chrono::steady_clock::now();
        {
            std::lock_guard lock(mutex_);
            if (auto it = names_.find(id); it != names_.end() && now - it->second.when < LIFETIME)
                return it->second.name;
        }
        std::optional<std::string> name = lookup();
        std::lock_guard lock(mutex_);
        if (names_.size() >= CAPACITY) names_.clear();
        names_[id] = Entry{name, now};
        return name;
    }

private:
    static constexpr auto LIFETIME = std::chrono::seconds(5);
    static constexpr std::size_t CAPACITY = 1024;
    struct Entry {
        std::optional<std::string> name;
        std::chrono::steady_clock::time_point when;
    };
    std::mutex mutex_;
    std::unordered_map<std::uint32_t, Entry> names_;  // guarded by mutex_
};

IdNameCache& userNames() {
    static IdNameCache cache;
    return cache;
}

IdNameCache& groupNames() {
    static IdNameCache cache;
    return cache;
}

std::optional<std::string> lookUpUserName(std::uint32_t uid) {
    std::vector<char> buffer(lookupBufferSize());
    struct passwd entry {};
    struct passwd* found = nullptr;
    while (::getpwuid_r(static_cast<uid_t>(uid), &entry, buffer.data(), buffer.size(), &found) == ERANGE)
        buffer.resize(buffer.size() * 2);
    if (!found) return std::nullopt;
    return std::string(found->pw_name);
}

std::optional<std::string> lookUpGroupName(std::uint32_t gid) {
    std::vector<char> buffer(lookupBufferSize());
    struct group entry {};
    struct group* found = nullptr;
    while (::getgrgid_r(static_cast<gid_t>(gid), &entry, buffer.data(), buffer.size(), &found) == ERANGE)
        buffer.resize(buffer.size() * 2);
    if (!found) return std::nullopt;
    return std::string(found->gr_name);
}

}  // namespace

std::optional<std::string> userNameOf(std::uint32_t uid) {
    return userNames().get(uid, [&] { return lookUpUserName(uid); });
}

std::optional<std::string> groupNameOf(std::uint32_t gid) {
    return groupNames().get(gid, [&] { return lookUpGroupName(gid); });
}

VolumeStatus volumeStatus(const fs::path& path) {
    struct statvfs st {};
    if (retrying([&] { return ::statvfs(path.c_str(), &st); }) != 0) throwFileErrno("statvfs", errno, path.string());
    VolumeStatus v;
    auto unit = static_cast<std::int64_t>(st.f_frsize ? st.f_frsize : st.f_bsize);
    v.blockSize = unit;
    v.totalBytes = unit * static_cast<std::int64_t>(st.f_blocks);
    v.freeBytes = unit * static_cast<std::int64_t>(st.f_bfree);
    v.userFreeBytes = unit * static_cast<std::int64_t>(st.f_bavail);
    v.files = static_cast<std::int64_t>(st.f_files);
    v.freeFiles = static_cast<std::int64_t>(st.f_ffree);
    v.userFreeFiles = static_cast<std::int64_t>(st.f_favail);
    v.id = st.f_fsid;
    v.readOnly = (st.f_flag & ST_RDONLY) != 0;
    return v;
}

FileChannel FileChannel::open(const fs::path& path, const OpenOptions& options, const fs::path* beneath) {
    if (options.read && options.append) throw IllegalArgumentException("READ + APPEND not allowed");
    if (options.append && options.truncate) throw IllegalArgumentException("APPEND + TRUNCATE_EXISTING not allowed");
    bool writing = options.write || options.append;
    int flags = O_CLOEXEC;
    if (writing)
        flags |= options.read ? O_RDWR : O_WRONLY;
    else
        flags |= O_RDONLY;
    if (writing) {
        if (options.append) flags |= O_APPEND;
        if (options.truncate) flags |= O_TRUNC;
    }
    // Creating does not need writing: a file opened for reading only may be made empty.
    if (options.createNew)
        flags |= O_CREAT | O_EXCL;
    else if (options.create)
        flags |= O_CREAT;
    int fd = -1;
    if (beneath) fd = openStrictlyBeneath(path, *beneath, flags);
    if (fd >= 0) return FileChannel(fd);
    if (beneath) {
        Entry entry = openEntry(path, beneath);
        fd = retrying([&] { return ::openat(entry.dir.get(), entry.name.c_str(), flags | O_NOFOLLOW, 0666); });
        if (fd < 0 && errno == ELOOP)
            throw AccessDeniedException(path.string(), {}, "a symbolic link appeared after the path was checked");
    } else {
        fd = retrying([&] { return ::open(path.c_str(), flags, 0666); });
    }
    if (fd < 0) throwFileErrno("open", errno, path.string());
    return FileChannel(fd);
}

FileChannel::FileChannel(FileChannel&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FileChannel& FileChannel::operator=(FileChannel&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

FileChannel::~FileChannel() {
    if (fd_ >= 0) ::close(fd_);
}

std::int64_t FileChannel::read(std::span<std::uint8_t> out) {
    if (fd_ < 0) throw IOException("read: channel is closed");
    if (out.empty()) return 0;
    ssize_t n = retrying([&] { return ::read(fd_, out.data(), std::min<std::size_t>(out.size(), SSIZE_MAX)); });
    if (n < 0) throwErrno("read", errno);
    return n == 0 ? -1 : static_cast<std::int64_t>(n);
}

void FileChannel::write(std::span<const std::uint8_t> bytes) {
    if (fd_ < 0) throw IOException("write: channel is closed");
    const std::uint8_t* data = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        ssize_t n = ::write(fd_, data, std::min<std::size_t>(left, SSIZE_MAX));
        if (n < 0) {
            if (errno == EINTR) continue;
            throwErrno("write", errno);
        }
        data += n;
        left -= static_cast<std::size_t>(n);
    }
}

std::int64_t FileChannel::readAt(std::int64_t position, std::span<std::uint8_t> out) {
    if (fd_ < 0) throw IOException("read: channel is closed");
    if (position < 0) throw IllegalArgumentException("negative position");
    if (out.empty()) return 0;
    ssize_t n = retrying([&] {
        return ::pread(fd_, out.data(), std::min<std::size_t>(out.size(), SSIZE_MAX), static_cast<off_t>(position));
    });
    if (n < 0) throwErrno("pread", errno);
    return n == 0 ? -1 : static_cast<std::int64_t>(n);
}

void FileChannel::writeAt(std::int64_t position, std::span<const std::uint8_t> bytes) {
    if (fd_ < 0) throw IOException("write: channel is closed");
    if (position < 0) throw IllegalArgumentException("negative position");
    const std::uint8_t* data = bytes.data();
    std::size_t left = bytes.size();
    auto at = static_cast<off_t>(position);
    while (left > 0) {
        ssize_t n = ::pwrite(fd_, data, std::min<std::size_t>(left, SSIZE_MAX), at);
        if (n < 0) {
            if (errno == EINTR) continue;
            throwErrno("pwrite", errno);
        }
        data += n;
        at += n;
        left -= static_cast<std::size_t>(n);
    }
}

std::int64_t FileChannel::position() const {
    off_t at = ::lseek(fd_, 0, SEEK_CUR);
    if (at < 0) throwErrno("lseek", errno);
    return static_cast<std::int64_t>(at);
}

void FileChannel::seek(std::int64_t position) {
    if (position < 0) throw IllegalArgumentException("negative position");
    if (::lseek(fd_, static_cast<off_t>(position), SEEK_SET) < 0) throwErrno("lseek", errno);
}

std::int64_t FileChannel::size() const {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) throwErrno("fstat", errno);
    return static_cast<std::int64_t>(st.st_size);
}

void FileChannel::close() {
    if (fd_ < 0) return;
    int fd = std::exchange(fd_, -1);
    // Linux closes the descriptor even when close reports EINTR, so it is not retried.
    if (::close(fd) != 0 && errno != EINTR) throwErrno("close", errno);
}

bool isOwnProcessEntry(const std::filesystem::path& path) {
    auto part = path.begin();
    if (part == path.end() || *part != "/" || ++part == path.end() || *part != "proc" || ++part == path.end())
        return false;
    const std::string entry = part->string();
    if (entry == "self" || entry == "thread-self") return true;
    if (entry.empty() || entry.find_first_not_of("0123456789") != std::string::npos) return false;
    if (entry == std::to_string(::getpid())) return true;
    // A thread's id names the same process's entries; /proc lists only the process, not its threads.
    struct stat st {};
    return ::stat(("/proc/self/task/" + entry).c_str(), &st) == 0;
}

std::vector<std::filesystem::path> standardStreamFiles() {
    std::vector<std::filesystem::path> files;
    for (int fd : {STDOUT_FILENO, STDERR_FILENO}) {
        struct stat st {};
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) continue;
        std::error_code ec;
        std::filesystem::path target = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
        if (!ec && target.is_absolute()) files.push_back(std::move(target));
    }
    return files;
}

}  // namespace platform
