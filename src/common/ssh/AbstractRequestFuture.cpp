#include "common/ssh/AbstractRequestFuture.h"

#include <algorithm>
#include <limits>

#include "common/logger/Log.h"
#include "platform/Errors.h"
#include "platform/Thread.h"

namespace common::ssh {
namespace {

using common::logger::Log;

// The shortest single wait, and how far before the time-out a wait gives up.
constexpr std::int64_t kMinimumWaitMillis = 10;

std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) noexcept {
    std::int64_t result;
    if (__builtin_add_overflow(a, b, &result)) {
        return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    }
    return result;
}

}  // namespace

void AbstractRequestFuture::done(bool success) {
    std::lock_guard lock(mutex_);
    done_.store(true);
    success_.store(success);
    // Listeners run under the lock, so one added from another thread meanwhile is either in
    // this list or called at once by addFutureListener: never both, never neither.
    for (const auto& listener : listeners_)
        listener->complete(*this);
    completed_.notify_all();
}

void AbstractRequestFuture::addFutureListener(std::shared_ptr<RequestFutureListener> listener) {
    if (!listener) throw platform::IllegalArgumentException("A future listener must not be null");
    std::lock_guard lock(mutex_);
    if (done_.load()) {
        listener->complete(*this);
    } else {
        listeners_.push_back(std::move(listener));
    }
}

RequestFuture& AbstractRequestFuture::waitFor(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    if (done_.load()) return *this;
    // One wait on the steady clock to the end; done() and an interrupt wake it.
    const std::int64_t wait = std::max(saturatingAdd(timeout.count(), -kMinimumWaitMillis), kMinimumWaitMillis);
    platform::Thread::waitFor(completed_, lock, wait, [this] { return done_.load(); });
    return *this;
}

RequestFuture& AbstractRequestFuture::waitFor(std::int64_t millis) {
    try {
        waitFor(std::chrono::milliseconds(millis));
    } catch (const platform::InterruptedException&) {
        Log::debug("Interrupted while waiting for request to complete.");
    }
    return *this;
}

RequestFuture& AbstractRequestFuture::waitIndefinitely() {
    std::unique_lock lock(mutex_);
    platform::Thread::wait(completed_, lock, [this] { return done_.load(); });
    return *this;
}

RequestFuture& AbstractRequestFuture::waitForever() {
    try {
        waitIndefinitely();
    } catch (const platform::InterruptedException&) {
        Log::debug("Interrupted while waiting for request to complete.");
    }
    return *this;
}

}  // namespace common::ssh
