/*
 * Holds the future's lock across checking, logging and completing, so no other completion under
 * that lock slips in between.
 */
#include "brenlow/ssh/AuthenticatedFuture.h"

#include <mutex>

#include "common/logger/Log.h"

namespace brenlow::ssh {

using common::logger::Log;

void AuthenticatedFuture::done(bool success) {
    std::lock_guard lock(futureMutex());
    if (success) {
        Log::debug("Authenticated connection {}", uuid_);
    } else {
        Log::debug("Authentication failed {}", uuid_);
    }
    AbstractRequestFuture::done(success);
}

bool AuthenticatedFuture::failIfPending() {
    std::lock_guard lock(futureMutex());
    if (isDone()) return false;
    // Takes the lock again on this thread, so futureMutex must be recursive.
    done(false);
    return true;
}

}  // namespace brenlow::ssh
