#pragma once
// The future of a channel's open, its close, or one channel request awaiting its reply. A
// refused open also records the peer's refusal (a ChannelOpenException) before it completes.
#include <exception>
#include <mutex>
#include <utility>

#include "common/ssh/AbstractRequestFuture.h"

namespace brenlow::ssh {

class ChannelRequestFuture : public common::ssh::AbstractRequestFuture {
public:
    // The failure the future completed with, or null.
    std::exception_ptr getFailure() const {
        std::lock_guard lock(futureMutex());
        return failure_;
    }
    void setFailure(std::exception_ptr failure) {
        std::lock_guard lock(futureMutex());
        failure_ = std::move(failure);
    }

private:
    std::exception_ptr failure_;  // guarded by the future's lock
};

}  // namespace brenlow::ssh
