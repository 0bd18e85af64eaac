#include "platform/Environment.h"

#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace platform {
namespace {

// The password database entry of the real user, read into `buffer`; null when there is none.
struct passwd* lookupUser(struct passwd& entry, std::vector<char>& buffer) {
    long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    buffer.resize(hint > 0 ? static_cast<std::size_t>(hint) : 16384);
    while (true) {
        struct passwd* result = nullptr;
        int rc = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &result);
        if (rc == EINTR) continue;
        if (rc == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        return rc == 0 ? result : nullptr;
    }
}

}  // namespace

std::optional<std::string> getEnv(std::string_view name) {
    const char* value = ::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

std::filesystem::path homeDirectory() {
    if (auto home = getEnv("HOME"); home && !home->empty()) return *home;
    struct passwd entry {};
    std::vector<char> buffer;
    if (struct passwd* pw = lookupUser(entry, buffer); pw != nullptr && pw->pw_dir != nullptr) return pw->pw_dir;
    return {};
}

std::string userName() {
    struct passwd entry {};
    std::vector<char> buffer;
    if (struct passwd* pw = lookupUser(entry, buffer); pw != nullptr && pw->pw_name != nullptr) return pw->pw_name;
    for (const char* var : {"USER", "LOGNAME"}) {
        if (auto value = getEnv(var); value && !value->empty()) return *value;
    }
    return {};
}

std::string osName() {
    struct utsname info {};
    if (::uname(&info) != 0) return "Linux";
    return info.sysname;
}

std::string osArchitecture() {
    struct utsname info {};
    if (::uname(&info) != 0) return {};
    return info.machine;
}

std::string osVersion() {
    struct utsname info {};
    if (::uname(&info) != 0) return {};
    return info.release;
}

long processId() {
    return static_cast<long>(::getpid());
}

}  // namespace platform
