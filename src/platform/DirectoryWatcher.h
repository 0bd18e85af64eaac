#pragma once
// Change notification for directories. An entry counts as modified when it is closed after
// writing, created or moved in (editors save through a rename); the writes in between are not
// reported one by one.
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace platform {

struct DirectoryEvent {
    enum class Kind { MODIFIED, OVERFLOW };
    Kind kind;
    std::filesystem::path directory;  // the watched directory
    std::string name;                 // the entry's name within it; empty for OVERFLOW
};

class DirectoryWatcher {
public:
    // Throws IOException when the OS refuses a notification instance.
    DirectoryWatcher();
    ~DirectoryWatcher();
    DirectoryWatcher(const DirectoryWatcher&) = delete;
    DirectoryWatcher& operator=(const DirectoryWatcher&) = delete;

    // Watches the directory (again watching it is harmless). Throws IOException when the
    // directory cannot be watched. Any thread.
    void watch(const std::filesystem::path& directory);
    // Waits up to `timeoutMillis` for events and returns those pending, in order. Empty after
    // close(). One thread polls.
    std::vector<DirectoryEvent> poll(std::int64_t timeoutMillis);
    // Releases the notification instance; a poll in progress returns.
    void close();
    bool isClosed() const;

private:
    mutable std::mutex mutex_;
    int fd_ = -1;
    std::map<int, std::filesystem::path> watches_;
    // Wakes a poll in progress when close() runs; close() waits for pollers before releasing fds.
    int wakeFd_ = -1;
    int pollers_ = 0;
    std::condition_variable pollersGone_;
};

}  // namespace platform
