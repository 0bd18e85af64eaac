#pragma once
// Wake-ups of cache readers held back while one thread delivers a run of received packets, so a
// reader waiting for data wakes once per run (one socket read's worth) instead of once per
// packet: each wake-up costs the reader a context switch and the deliverer a system call.
//
// Threads: per thread. A scope's caches are woken when the outermost scope on the thread ends;
// the scope holds them until then, so a channel freed meanwhile leaves no dangling cache. A scope
// must end with no cache lock held (notifyWaiters takes each cache's lock).
#include <memory>
#include <vector>

namespace brenlow::ssh {

class CachingDataWindow;

class DeferredWakeups {
public:
    class Scope {
    public:
        Scope();
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;
    };

    // The scope's two halves, for a caller whose run is not one block: every begin is matched
    // by one end on the same thread.
    static void begin() noexcept;
    static void end() noexcept;

    // False when no scope is active on this thread: the caller wakes the readers itself.
    // Otherwise the cache is woken at the scope's end.
    static bool defer(const std::shared_ptr<CachingDataWindow>& cache);
};

}  // namespace brenlow::ssh
