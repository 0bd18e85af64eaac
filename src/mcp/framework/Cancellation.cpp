#include "mcp/framework/Cancellation.h"

#include <utility>

namespace mcp::framework {

Cancellation::Registration::Registration(Registration&& other) noexcept
    : owner_(std::move(other.owner_)), id_(std::exchange(other.id_, 0)) {}

Cancellation::Registration& Cancellation::Registration::operator=(Registration&& other) noexcept {
    if (this != &other) {
        release();
        owner_ = std::move(other.owner_);
        id_ = std::exchange(other.id_, 0);
    }
    return *this;
}

Cancellation::Registration::~Registration() {
    release();
}

void Cancellation::Registration::release() noexcept {
    if (owner_) owner_->remove(id_);
    owner_.reset();
    id_ = 0;
}

void Cancellation::cancel() {
    if (cancelled_.exchange(true)) return;
    for (;;) {
        std::function<void()> callback;
        {
            std::lock_guard lock(mutex_);
            if (callbacks_.empty()) return;
            auto first = callbacks_.begin();
            running_ = first->first;
            callback = std::move(first->second);
            callbacks_.erase(first);
        }
        callback();
        {
            std::lock_guard lock(mutex_);
            running_ = 0;
        }
        callbackDone_.notify_all();
    }
}

Cancellation::Registration Cancellation::onCancel(std::function<void()> callback) {
    std::uint64_t id = 0;
    {
        std::lock_guard lock(mutex_);
        if (!cancelled_.load()) {
            id = nextId_++;
            callbacks_.emplace(id, std::move(callback));
        }
    }
    if (id == 0) {
        callback();
        return {};
    }
    // Cancelled between the registration and now: cancel() runs it, or has run it already.
    return Registration(shared_from_this(), id);
}

void Cancellation::remove(std::uint64_t id) noexcept {
    std::unique_lock lock(mutex_);
    callbacks_.erase(id);
    callbackDone_.wait(lock, [&] { return running_ != id; });
}

}  // namespace mcp::framework
