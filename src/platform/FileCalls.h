#pragma once
// Helpers the platform's file layers share around their system calls; included only by this
// library's .cpp files, which hold the OS headers.
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "platform/FileSystem.h"

namespace platform {

// Runs `call` again while it fails with EINTR.
template <typename Call>
auto retrying(Call call) {
    decltype(call()) result;
    do {
        result = call();
    } while (result < 0 && errno == EINTR);
    return result;
}

// The name through which the kernel reopens the very object `fd` holds.
inline std::string descriptorPath(int fd) {
    return "/proc/self/fd/" + std::to_string(fd);
}

// The entry's type, size, permission bits, owner, group and times.
FileStatus statusOfStat(const struct stat& st);

}  // namespace platform
