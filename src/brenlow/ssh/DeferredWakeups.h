#pragma once
// Wake-ups of cache readers held back while one thread delivers a run of received packets, so a
// reader waiting for data wakes once per run (one socket read's worth) instead of once per
// packet: each wake-up costs the reader a context switch and the deliverer a system call.
//
// Threads: per thread. A run's caches are woken when the outermost run on the thread ends; the
// run holds them until then, so a channel freed meanwhile leaves no dangling cache. A run must
// end with no cache lock held (notifyWaiters takes each cache's lock).
#include <memory>

namespace brenlow::ssh {

class CachingDataWindow;

class DeferredWakeups {
public:
    // A run's two ends: every begin is matched by one end on the same thread, and only the
    // outermost end wakes.
    static void begin() noexcept;
    static void end() noexcept;

    // False when no run is active on this thread: the caller wakes the readers itself.
    // Otherwise the cache is woken at the run's end.
    static bool defer(const std::shared_ptr<CachingDataWindow>& cache);
};

}  // namespace brenlow::ssh
