#include "brenlow/ssh/DeferredWakeups.h"

#include <algorithm>
#include <vector>

#include "brenlow/ssh/CachingDataWindow.h"
#include "common/logger/Log.h"

namespace brenlow::ssh {

namespace {

struct Pending {
    int depth = 0;
    std::vector<std::shared_ptr<CachingDataWindow>> caches;
};

thread_local Pending pending;

}  // namespace

void DeferredWakeups::begin() noexcept {
    ++pending.depth;
}

void DeferredWakeups::end() noexcept {
    if (--pending.depth > 0) return;
    // Taken out first: a woken reader's work never runs here, but a notify that throws must not
    // leave the list to a later scope.
    auto caches = std::move(pending.caches);
    pending.caches.clear();
    for (const auto& cache : caches) {
        try {
            cache->notifyWaiters();
        } catch (...) {
            common::logger::Log::error("A held-back wake-up of a channel's reader failed", std::current_exception());
        }
    }
}

bool DeferredWakeups::defer(const std::shared_ptr<CachingDataWindow>& cache) {
    if (pending.depth == 0 || !cache) return false;
    // A run is a few packets of a few channels: a linear look-up beats any set.
    if (std::find(pending.caches.begin(), pending.caches.end(), cache) == pending.caches.end())
        pending.caches.push_back(cache);
    return true;
}

}  // namespace brenlow::ssh
