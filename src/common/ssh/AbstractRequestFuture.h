#pragma once
// The base implementation of request futures. Thread-safe. All state changes happen under the
// future's lock (re-entrant, so a listener or a subclass may call back into the future);
// isDone() and isSuccess() read atomics without it.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "common/ssh/RequestFuture.h"

namespace common::ssh {

class AbstractRequestFuture : public RequestFuture {
public:
    AbstractRequestFuture() = default;
    AbstractRequestFuture(const AbstractRequestFuture&) = delete;
    AbstractRequestFuture& operator=(const AbstractRequestFuture&) = delete;

    bool isDone() const noexcept override { return done_.load(); }
    bool isSuccess() const noexcept override { return success_.load(); }

    // Completes the future: sets both flags, calls the listeners in the order they were added
    // and wakes every waiter. A failure raised by a listener passes out, leaving the later
    // listeners uncalled. A second call sets the flags and calls the listeners again.
    virtual void done(bool success);

    using RequestFuture::addFutureListener;
    void addFutureListener(std::shared_ptr<RequestFutureListener> listener) override;

    using RequestFuture::waitFor;
    // Gives up 10 ms before the time-out; a time-out below 10 ms waits one 10 ms period.
    RequestFuture& waitFor(std::chrono::milliseconds timeout) override;
    RequestFuture& waitFor(std::int64_t millis) override;
    RequestFuture& waitIndefinitely() override;
    RequestFuture& waitForever() override;

    // Why the request failed, when the party completing the future recorded it (set before the
    // unsuccessful done), or null.
    std::exception_ptr getFailure() const {
        std::lock_guard lock(mutex_);
        return failure_;
    }
    void setFailure(std::exception_ptr failure) {
        std::lock_guard lock(mutex_);
        failure_ = std::move(failure);
    }

protected:
    // The future's lock, for subclasses whose own state must change together with it.
    std::recursive_mutex& futureMutex() const noexcept { return mutex_; }

private:
    mutable std::recursive_mutex mutex_;
    std::condition_variable_any completed_;
    std::vector<std::shared_ptr<RequestFutureListener>> listeners_;
    std::atomic<bool> done_{false};
    std::atomic<bool> success_{false};
    std::exception_ptr failure_;  // guarded by mutex_
};

}  // namespace common::ssh
