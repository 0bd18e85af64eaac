#include "brenlow/ssh/UnixDomainSockets.h"

#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>

#include "platform/Errors.h"
#include "platform/Files.h"
#include "platform/Shutdown.h"

namespace brenlow::ssh {
namespace {

constexpr const char* DIRECTORY_PREFIX = "qelt-forward-";
constexpr const char* SOCKET_FILE_NAME = "qelt-forward.sock";

// Removes what a temporary address made, as far as it is there; reports the first failure.
std::error_code removeQuietly(const std::filesystem::path& socketPath) {
    std::error_code first;
    std::error_code error;
    std::filesystem::remove(socketPath, error);
    if (error) first = error;
    error.clear();
    std::filesystem::remove(socketPath.parent_path(), error);
    if (error && !first) first = error;
    return first;
}

// The temporary addresses still in use, each with the exit action that removes it; an address
// removed before the exit takes its action with it.
class TemporaryAddressRegistry {
public:
    void add(const std::filesystem::path& socketPath) {
        const auto id =
            platform::addShutdownHook("remove " + socketPath.string(), [socketPath] { removeQuietly(socketPath); });
        std::lock_guard lock(mutex_);
        hooks_[socketPath] = id;
    }
    void remove(const std::filesystem::path& socketPath) {
        std::optional<platform::ShutdownHookId> id;
        {
            std::lock_guard lock(mutex_);
            auto it = hooks_.find(socketPath);
            if (it == hooks_.end()) return;
            id = it->second;
            hooks_.erase(it);
        }
        platform::removeShutdownHook(*id);
    }

private:
    std::mutex mutex_;
    std::map<std::filesystem::path, platform::ShutdownHookId> hooks_;  // guarded by mutex_
};

TemporaryAddressRegistry& registry() {
    static TemporaryAddressRegistry instance;
    return instance;
}

}  // namespace

std::filesystem::path UnixDomainSockets::createTemporayAddress() {
    try {
        // A private directory of its own, rather than a free name in the shared temporary
        // directory: nobody else can bind, link or swap anything at the path before we bind it.
        const auto directory = platform::createPrivateTemporaryDirectory(DIRECTORY_PREFIX);
        auto socketPath = directory / SOCKET_FILE_NAME;
        registry().add(socketPath);
        return socketPath;
    } catch (const platform::IOException& e) {
        throw platform::Exception(std::string("Could not create a temporary socket address: ") + e.what(),
                                  std::current_exception());
    }
}

void UnixDomainSockets::removeTemporaryAddress(const std::filesystem::path& path) {
    // Only the shape made above: the parent directory goes too, so it must be one of ours.
    if (path.filename() != SOCKET_FILE_NAME || !path.parent_path().filename().string().starts_with(DIRECTORY_PREFIX))
        throw platform::IllegalArgumentException("Not a temporary socket address: " + path.string());
    if (const auto error = removeQuietly(path))
        throw platform::IOException("remove " + path.string() + ": " + error.message());
    // Only once it is gone: a path that could not be removed is tried again at exit.
    registry().remove(path);
}

}  // namespace brenlow::ssh
