#include "platform/DirectoryWatcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>

#include "platform/Errors.h"

namespace platform {
namespace {

// Not IN_MODIFY: a file written in a watched directory (a download into a process's working
// directory) would wake the watcher once per write instead of once when it is closed.
constexpr std::uint32_t kWatchMask = IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE;

void closeQuietly(int fd) {
    if (fd >= 0) ::close(fd);
}

}  // namespace

DirectoryWatcher::DirectoryWatcher() {
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0) throwErrno("inotify_init1", errno);
    wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wakeFd_ < 0) {
        int err = errno;
        closeQuietly(fd_);
        fd_ = -1;
        throwErrno("eventfd", err);
    }
}

DirectoryWatcher::~DirectoryWatcher() {
    close();
}

void DirectoryWatcher::watch(const std::filesystem::path& directory) {
    std::lock_guard lock(mutex_);
    if (fd_ < 0) throw IOException("Directory watcher is closed");
    int wd = ::inotify_add_watch(fd_, directory.c_str(), kWatchMask | IN_ONLYDIR);
    if (wd < 0) throwErrno("inotify_add_watch " + directory.string(), errno);
    watches_[wd] = directory;
}

std::vector<DirectoryEvent> DirectoryWatcher::poll(std::int64_t timeoutMillis) {
    int fd;
    int wakeFd;
    {
        std::lock_guard lock(mutex_);
        if (fd_ < 0) return {};
        fd = fd_;
        wakeFd = wakeFd_;
        ++pollers_;
    }
    // close() does not release the descriptors until this poller has left.
    struct Leave {
        DirectoryWatcher& w;
        ~Leave() {
            std::lock_guard lock(w.mutex_);
            --w.pollers_;
            w.pollersGone_.notify_all();
        }
    } leave{*this};

    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(std::max<std::int64_t>(timeoutMillis, 0));
    struct ::pollfd fds[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    while (true) {
        int wait = -1;
        if (timeoutMillis >= 0) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            wait = static_cast<int>(std::clamp<std::int64_t>(left, 0, INT_MAX));
        }
        int n = ::poll(fds, 2, wait);
        if (n < 0) {
            if (errno == EINTR) continue;
            throwErrno("poll", errno);
        }
        if (n == 0) return {};
        break;
    }
    if (fds[1].revents != 0) return {};  // closing

    // Drain every pending event; the descriptor is non-blocking, so EAGAIN ends the batch.
    std::vector<DirectoryEvent> events;
    alignas(struct ::inotify_event) char buffer[64 * 1024];
    while (true) {
        ssize_t len = ::read(fd, buffer, sizeof buffer);
        if (len < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) break;
            throwErrno("read inotify", errno);
        }
        if (len == 0) break;
        std::lock_guard lock(mutex_);
        for (ssize_t offset = 0; offset < len;) {
            const auto* ev = reinterpret_cast<const struct ::inotify_event*>(buffer + offset);
            offset += static_cast<ssize_t>(sizeof(struct ::inotify_event) + ev->len);
            if (ev->mask & IN_Q_OVERFLOW) {
                events.push_back({DirectoryEvent::Kind::OVERFLOW, {}, {}});
                continue;
            }
            auto it = watches_.find(ev->wd);
            if (it == watches_.end()) continue;
            if (ev->mask & IN_IGNORED) {  // the directory is gone or no longer watched
                watches_.erase(it);
                continue;
            }
            if ((ev->mask & kWatchMask) == 0 || ev->len == 0) continue;
            events.push_back(
                {DirectoryEvent::Kind::MODIFIED, it->second, std::string(ev->name, ::strnlen(ev->name, ev->len))});
        }
    }
    return events;
}

void DirectoryWatcher::close() {
    std::unique_lock lock(mutex_);
    if (fd_ < 0) return;
    std::uint64_t one = 1;
    while (::write(wakeFd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
    pollersGone_.wait(lock, [&] { return pollers_ == 0; });
    closeQuietly(fd_);
    closeQuietly(wakeFd_);
    fd_ = -1;
    wakeFd_ = -1;
    watches_.clear();
}

bool DirectoryWatcher::isClosed() const {
    std::lock_guard lock(mutex_);
    return fd_ < 0;
}

}  // namespace platform
