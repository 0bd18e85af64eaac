#pragma once
// The cancellation of one request: the flag the client's notifications/cancelled sets, and the
// callbacks that must hear of it at once (closing the channel a wait sits on, say), so a
// cancelled call stops rather than running on to its end.
//
// Threads: cancel() may come from any thread (a transport's reading thread, usually). Each
// callback runs once, on the cancelling thread, or at once on the registering thread when the
// request is cancelled already; no lock is held while it runs. A registration's destruction waits
// for its callback when that is running on another thread, so the callback may use whatever the
// registration's owner holds.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace mcp::framework {

class Cancellation : public std::enable_shared_from_this<Cancellation> {
public:
    // Removes its callback when it goes; an empty one (of a call outside any request) does nothing.
    class Registration {
    public:
        Registration() = default;
        Registration(Registration&& other) noexcept;
        Registration& operator=(Registration&& other) noexcept;
        Registration(const Registration&) = delete;
        Registration& operator=(const Registration&) = delete;
        ~Registration();

    private:
        friend class Cancellation;
        Registration(std::shared_ptr<Cancellation> owner, std::uint64_t id) : owner_(std::move(owner)), id_(id) {}
        void release() noexcept;

        std::shared_ptr<Cancellation> owner_;
        std::uint64_t id_ = 0;
    };

    bool isCancelled() const noexcept { return cancelled_.load(); }
    // Sets the flag and runs the callbacks registered so far; later calls do nothing.
    void cancel();
    // `callback` must not throw; it must not register or remove callbacks of this cancellation.
    [[nodiscard]] Registration onCancel(std::function<void()> callback);

private:
    void remove(std::uint64_t id) noexcept;

    std::atomic<bool> cancelled_{false};
    std::mutex mutex_;
    std::condition_variable callbackDone_;
    std::map<std::uint64_t, std::function<void()>> callbacks_;  // guarded by mutex_
    std::uint64_t nextId_ = 1;                                  // guarded by mutex_
    std::uint64_t running_ = 0;                                 // guarded by mutex_: the callback running now
};

}  // namespace mcp::framework
