#include "platform/FileSecurity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/Errors.h"
#include "platform/FileSystem.h"

namespace platform {
namespace {

class PosixFileSecurity : public FileSecurity {
public:
    bool supportsPosixPermissions(const std::filesystem::path&) override { return true; }
    bool hasAclView(const std::filesystem::path&) override { return false; }

    unsigned posixPermissions(const std::filesystem::path& path) override {
        struct ::stat st {};
        if (::lstat(path.c_str(), &st) != 0) throwFileErrno("lstat", errno, path.string());
        return static_cast<unsigned>(st.st_mode & 07777);
    }

    void setPosixPermissions(const std::filesystem::path& path, unsigned mode) override {
        // Linux cannot chmod a link itself, so the entry is opened without following one and
        // changed through the descriptor; a link at the path fails the open.
        int fd;
        do {
            fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        } while (fd < 0 && errno == EINTR);
        if (fd < 0) throwFileErrno("open", errno, path.string());
        int err = ::fchmod(fd, static_cast<mode_t>(mode & 07777)) == 0 ? 0 : errno;
        ::close(fd);
        if (err != 0) throwFileErrno("fchmod", err, path.string());
    }

    std::string owner(const std::filesystem::path& path) override {
        struct ::stat st {};
        if (::lstat(path.c_str(), &st) != 0) throwFileErrno("lstat", errno, path.string());
        auto name = userNameOf(static_cast<std::uint32_t>(st.st_uid));
        return name ? *name : std::to_string(st.st_uid);
    }

    std::vector<AclEntry> acl(const std::filesystem::path& path) override {
        throw UnsupportedOperationException("No access-control list view: " + path.string());
    }

    void setAcl(const std::filesystem::path& path, const std::vector<AclEntry>&) override {
        throw UnsupportedOperationException("No access-control list view: " + path.string());
    }
};

}  // namespace

FileSecurity& FileSecurity::system() {
    static PosixFileSecurity instance;
    return instance;
}

}  // namespace platform
