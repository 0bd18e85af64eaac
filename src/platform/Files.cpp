#include "platform/Files.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "platform/Errors.h"
#include "platform/FileSystem.h"

namespace platform {
namespace {

[[noreturn]] void fail(const char* call, const std::filesystem::path& path, int err) {
    throwErrno(std::string(call) + " " + path.string(), err);
}

int openRetrying(const std::filesystem::path& path, int flags, mode_t mode) {
    int fd;
    do {
        fd = ::open(path.c_str(), flags, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

void writeAll(int fd, const std::uint8_t* data, std::size_t size, const std::filesystem::path& path) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, std::min<std::size_t>(size, SSIZE_MAX));
        if (n < 0) {
            if (errno == EINTR) continue;
            fail("write", path, errno);
        }
        if (n == 0) throw IOException("write " + path.string() + ": no progress");
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

void fsyncRetrying(int fd, const std::filesystem::path& path) {
    while (::fsync(fd) != 0) {
        if (errno == EINTR) continue;
        // Some special files cannot be synced; nothing was lost.
        if (errno == EINVAL || errno == EROFS) return;
        fail("fsync", path, errno);
    }
}

// Closes without retrying: after EINTR the descriptor is gone on Linux.
int closeFd(int fd) {
    return ::close(fd) == 0 || errno == EINTR ? 0 : errno;
}

std::filesystem::path temporarySibling(const std::filesystem::path& path) {
    static std::atomic<unsigned> counter{0};
    auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    std::string name = "." + path.filename().string() + ".tmp-" + std::to_string(::getpid()) + "-" +
                       std::to_string(++counter) + "-" + std::to_string(stamp & 0xffffff);
    return path.parent_path() / name;
}

// Makes a new name in the directory durable; a directory that cannot be synced leaves the file in place.
void syncDirectoryOf(const std::filesystem::path& path) {
    std::filesystem::path dir = path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
    int dirFd = openRetrying(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (dirFd >= 0) {
        while (::fsync(dirFd) != 0 && errno == EINTR) {
        }
        closeFd(dirFd);
    }
}

}  // namespace

RandomAccessFile RandomAccessFile::open(const std::filesystem::path& path, bool ownerOnly) {
    // The kernel applies the umask to 0666; owner-only files never grant more than 0600.
    int fd = openRetrying(path, O_RDWR | O_CREAT | O_CLOEXEC, ownerOnly ? 0600 : 0666);
    if (fd < 0) fail("open", path, errno);
    return RandomAccessFile(fd, path);
}

RandomAccessFile::RandomAccessFile(RandomAccessFile&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) {
    other.fd_ = -1;
}

RandomAccessFile& RandomAccessFile::operator=(RandomAccessFile&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) closeFd(fd_);
        fd_ = other.fd_;
        path_ = std::move(other.path_);
        other.fd_ = -1;
    }
    return *this;
}

RandomAccessFile::~RandomAccessFile() {
    if (fd_ >= 0) closeFd(fd_);
}

static void requireOpen(int fd, const std::filesystem::path& path) {
    if (fd < 0) throw IOException("File is closed: " + path.string());
}

void RandomAccessFile::write(std::span<const std::uint8_t> bytes) {
    requireOpen(fd_, path_);
    writeAll(fd_, bytes.data(), bytes.size(), path_);
}

void RandomAccessFile::write(std::string_view text) {
    write(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::size_t RandomAccessFile::read(std::span<std::uint8_t> out) {
    requireOpen(fd_, path_);
    if (out.empty()) return 0;
    while (true) {
        ssize_t n = ::read(fd_, out.data(), std::min<std::size_t>(out.size(), SSIZE_MAX));
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) fail("read", path_, errno);
    }
}

void RandomAccessFile::seek(std::int64_t position) {
    requireOpen(fd_, path_);
    if (position < 0) throw IOException("Negative seek offset");
    if (::lseek(fd_, static_cast<off_t>(position), SEEK_SET) < 0) fail("lseek", path_, errno);
}

std::int64_t RandomAccessFile::position() const {
    requireOpen(fd_, path_);
    off_t pos = ::lseek(fd_, 0, SEEK_CUR);
    if (pos < 0) fail("lseek", path_, errno);
    return pos;
}

std::int64_t RandomAccessFile::length() const {
    requireOpen(fd_, path_);
    struct ::stat st {};
    if (::fstat(fd_, &st) != 0) fail("fstat", path_, errno);
    return st.st_size;
}

void RandomAccessFile::sync() {
    requireOpen(fd_, path_);
    fsyncRetrying(fd_, path_);
}

void RandomAccessFile::close() {
    if (fd_ < 0) return;
    int fd = fd_;
    fd_ = -1;
    if (int err = closeFd(fd)) fail("close", path_, err);
}

void writeFileAtomically(const std::filesystem::path& path, std::span<const std::uint8_t> bytes, bool ownerOnly) {
    // A replaced file keeps its permissions unless owner-only is asked for, so rewriting a private
    // file never makes it readable by others.
    mode_t mode = ownerOnly ? 0600 : 0666;
    bool keepMode = false;
    struct ::stat existing {};
    if (!ownerOnly && ::stat(path.c_str(), &existing) == 0 && S_ISREG(existing.st_mode)) {
        mode = existing.st_mode & 07777;
        keepMode = true;
    }

    std::filesystem::path temp;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        temp = temporarySibling(path);
        fd = openRetrying(temp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, ownerOnly ? 0600 : 0666);
        if (fd < 0 && errno != EEXIST) fail("open", temp, errno);
    }
    if (fd < 0) fail("open", temp, EEXIST);

    try {
        if (ownerOnly || keepMode) {
            if (::fchmod(fd, mode) != 0) fail("fchmod", temp, errno);
        }
        writeAll(fd, bytes.data(), bytes.size(), temp);
        fsyncRetrying(fd, temp);
        int fdToClose = fd;
        fd = -1;
        if (int err = closeFd(fdToClose)) fail("close", temp, err);
        if (::rename(temp.c_str(), path.c_str()) != 0) fail("rename", path, errno);
    } catch (...) {
        if (fd >= 0) closeFd(fd);
        ::unlink(temp.c_str());
        throw;
    }

    syncDirectoryOf(path);
}

void writeFileAtomically(const std::filesystem::path& path, std::string_view text, bool ownerOnly) {
    writeFileAtomically(path,
                        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
                        ownerOnly);
}

bool writeOwnerOnlyFileIfAbsent(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
    std::filesystem::path temp;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        temp = temporarySibling(path);
        fd = openRetrying(temp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST) fail("open", temp, errno);
    }
    if (fd < 0) fail("open", temp, EEXIST);

    bool created = false;
    try {
        // A narrow umask must not leave the owner unable to read the file back.
        if (::fchmod(fd, 0600) != 0) fail("fchmod", temp, errno);
        writeAll(fd, bytes.data(), bytes.size(), temp);
        fsyncRetrying(fd, temp);
        int fdToClose = fd;
        fd = -1;
        if (int err = closeFd(fdToClose)) fail("close", temp, err);
        // link (unlike rename) never replaces an existing name, which is what decides the race.
        if (::link(temp.c_str(), path.c_str()) == 0) {
            created = true;
        } else if (errno == EEXIST) {
            created = false;
        } else if (errno == EPERM || errno == EOPNOTSUPP || errno == EMLINK) {
            // File systems without hard links may still offer a rename that refuses to replace.
            if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) {
                created = true;
            } else if (errno == EEXIST) {
                created = false;
            } else {
                fail("renameat2", path, errno);
            }
        } else {
            fail("link", path, errno);
        }
    } catch (...) {
        if (fd >= 0) closeFd(fd);
        ::unlink(temp.c_str());
        throw;
    }
    if (::unlink(temp.c_str()) != 0 && errno != ENOENT) fail("unlink", temp, errno);
    if (!created) return false;

    syncDirectoryOf(path);
    return true;
}

std::vector<std::uint8_t> readFile(const std::filesystem::path& path) {
    int fd = openRetrying(path, O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0) fail("open", path, errno);
    std::vector<std::uint8_t> out;
    try {
        struct ::stat st {};
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) out.reserve(st.st_size);
        std::uint8_t buffer[65536];
        while (true) {
            ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n < 0) {
                if (errno == EINTR) continue;
                fail("read", path, errno);
            }
            if (n == 0) break;
            out.insert(out.end(), buffer, buffer + n);
        }
    } catch (...) {
        closeFd(fd);
        throw;
    }
    closeFd(fd);
    return out;
}

void restrictToOwner(const std::filesystem::path& path) {
    struct ::stat st {};
    if (::stat(path.c_str(), &st) != 0) fail("stat", path, errno);
    mode_t mode = S_ISDIR(st.st_mode) ? 0700 : 0600;
    if (::chmod(path.c_str(), mode) != 0) fail("chmod", path, errno);
}

unsigned permissionBits(const std::filesystem::path& path) {
    struct ::stat st {};
    if (::stat(path.c_str(), &st) != 0) fail("stat", path, errno);
    return static_cast<unsigned>(st.st_mode & 07777);
}

void createDirectories(const std::filesystem::path& path, bool ownerOnly) {
    if (path.empty()) return;
    std::filesystem::path current;
    for (const auto& part : path.lexically_normal()) {
        current /= part;
        if (part.empty() || part == "/" || part == "." || part == "..") continue;
        if (::mkdir(current.c_str(), ownerOnly ? 0700 : 0777) == 0) continue;
        int err = errno;
        if (err != EEXIST) fail("mkdir", current, err);
        struct ::stat st {};
        if (::stat(current.c_str(), &st) != 0) fail("stat", current, errno);
        if (!S_ISDIR(st.st_mode)) throw IOException("mkdir " + current.string() + ": Not a directory");
    }
}

std::filesystem::path createPrivateTemporaryDirectory(std::string_view prefix) {
    if (prefix.find('/') != std::string_view::npos)
        throw IllegalArgumentException("Not a file name prefix: " + std::string(prefix));
    std::error_code error;
    const std::filesystem::path base = std::filesystem::temp_directory_path(error);
    if (error) throw IOException("temp_directory_path: " + error.message());
    std::string pattern = (base / (std::string(prefix) + "XXXXXX")).string();
    // mkdtemp makes the directory owner-only (a umask can only narrow that) and never reuses a name.
    if (::mkdtemp(pattern.data()) == nullptr) fail("mkdtemp", pattern, errno);
    return pattern;
}

unsigned setFileCreationMask(unsigned mask) {
    return static_cast<unsigned>(::umask(static_cast<mode_t>(mask & 0777)));
}

std::filesystem::path createUniqueOwnerOnlyFile(const std::filesystem::path& directory, std::string_view prefix,
                                                std::string_view suffix) {
    if (prefix.find('/') != std::string_view::npos || suffix.find('/') != std::string_view::npos)
        throw IllegalArgumentException("Not a file name part: " + std::string(prefix) + std::string(suffix));
    std::uint8_t random[8];
    for (int attempt = 0; attempt < 100; ++attempt) {
        int urandom = openRetrying("/dev/urandom", O_RDONLY | O_CLOEXEC, 0);
        if (urandom < 0) fail("open", "/dev/urandom", errno);
        ssize_t n;
        do {
            n = ::read(urandom, random, sizeof random);
        } while (n < 0 && errno == EINTR);
        closeFd(urandom);
        if (n != static_cast<ssize_t>(sizeof random)) throw IOException("read /dev/urandom: short read");
        std::uint64_t unique = 0;
        for (std::uint8_t b : random)
            unique = (unique << 8) | b;
        std::filesystem::path candidate =
            directory / (std::string(prefix) + std::to_string(unique) + std::string(suffix));
        int fd = openRetrying(candidate, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            fail("open", candidate, errno);
        }
        // A narrow umask must not leave the owner unable to read the file back.
        int err = ::fchmod(fd, 0600) == 0 ? 0 : errno;
        closeFd(fd);
        if (err != 0) {
            ::unlink(candidate.c_str());
            fail("fchmod", candidate, err);
        }
        return candidate;
    }
    fail("open", directory / (std::string(prefix) + "*" + std::string(suffix)), EEXIST);
}

void overwriteFileSynced(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
    int fd = openRetrying(path, O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0);
    if (fd < 0) fail("open", path, errno);
    try {
        writeAll(fd, bytes.data(), bytes.size(), path);
        fsyncRetrying(fd, path);
    } catch (...) {
        closeFd(fd);
        throw;
    }
    if (int err = closeFd(fd)) fail("close", path, err);
}

void publishHardLink(const std::filesystem::path& file, const std::filesystem::path& target) {
    if (::link(file.c_str(), target.c_str()) == 0) {
        syncDirectoryOf(target);
        return;
    }
    int err = errno;
    if (err == EEXIST) throw FileAlreadyExistsException(target.string());
    if (err == EPERM || err == EOPNOTSUPP || err == EMLINK || err == EXDEV)
        throw HardLinksUnsupportedException("link " + target.string() + ": " + std::string(std::strerror(err)));
    fail("link", target, err);
}

std::vector<std::uint8_t> readRegularFileNoFollow(const std::filesystem::path& path, unsigned* mode) {
    // O_NONBLOCK keeps a FIFO put in the file's place from blocking the open.
    int fd = openRetrying(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0);
    if (fd < 0) fail("open", path, errno);
    std::vector<std::uint8_t> out;
    try {
        struct ::stat st {};
        if (::fstat(fd, &st) != 0) fail("fstat", path, errno);
        if (!S_ISREG(st.st_mode)) throw IOException("open " + path.string() + ": not a regular file");
        if (mode) *mode = static_cast<unsigned>(st.st_mode & 07777);
        if (st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
        std::uint8_t buffer[65536];
        while (true) {
            ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n < 0) {
                if (errno == EINTR) continue;
                fail("read", path, errno);
            }
            if (n == 0) break;
            out.insert(out.end(), buffer, buffer + n);
        }
    } catch (...) {
        closeFd(fd);
        throw;
    }
    closeFd(fd);
    return out;
}

std::uint32_t currentUserId() {
    return static_cast<std::uint32_t>(::getuid());
}

}  // namespace platform
