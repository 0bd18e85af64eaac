#pragma once
// Tells registered listeners when they have been inactive for idlePeriods service periods. Each
// selector thread owns one manager and calls service() whenever isReady() says it is due; other
// threads register listeners and report their activity with reset().
//
// The manager does not own its listeners: it keeps weak references, so a listener destroyed
// without remove() is dropped on the next pass instead of being called. Iteration follows
// registration order. Times are wall-clock milliseconds compared in whole seconds.
//
// registerListener, reset, remove and service run under one lock; idle() is called with it let
// go, so a listener may use the manager from inside idle(), on any thread.
#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "common/ssh/IdleStateListener.h"
#include "platform/Clock.h"

namespace common::ssh {

class IdleStateManager {
public:
    // `clock` is not owned and must outlive the manager.
    IdleStateManager(std::int32_t servicePeriodSeconds, std::int32_t idlePeriods,
                     const platform::Clock& clock = platform::systemClock());
    IdleStateManager(const IdleStateManager&) = delete;
    IdleStateManager& operator=(const IdleStateManager&) = delete;

    // Records the listener with the current time; a listener already present keeps its place and
    // gets the current time. A null listener throws platform::NullPointerException.
    void registerListener(const std::shared_ptr<IdleStateListener>& listener);
    // Records the current time for a registered listener; an unregistered one stays unregistered.
    void reset(const IdleStateListener& listener);
    // Removes the listener, except from inside a service pass, where it does nothing: a listener
    // leaves a pass by returning true from idle(). From another thread during a pass, the removal
    // happens as the pass ends.
    void remove(const IdleStateListener& listener);
    // True when at least the service period has passed since the last pass started (always on a
    // new manager). Lock-free: a stale reading only delays or repeats a pass.
    bool isReady() const;
    // One pass: calls idle() of every listener inactive for servicePeriod x idlePeriods seconds,
    // in registration order, and removes those that return true. A failure from idle() ends the
    // pass and passes to the caller; that listener keeps its registration. A call from inside
    // idle() does nothing.
    void service();

private:
    struct Entry {
        const IdleStateListener* key;
        std::weak_ptr<IdleStateListener> listener;
        std::int64_t lastActivity;
    };
    using Entries = std::list<Entry>;

    static std::int64_t elapsedSeconds(std::int64_t now, std::int64_t then) { return (now - then) / 1000; }
    // Drops the entry and returns the one after it.
    Entries::iterator erase(Entries::iterator entry);

    const platform::Clock& clock_;
    const std::int32_t servicePeriod_;
    const std::int32_t idlePeriods_;
    std::atomic<std::int64_t> lastService_{0};

    std::mutex mutex_;
    Entries entries_;
    std::unordered_map<const IdleStateListener*, Entries::iterator> index_;
    bool servicing_ = false;
    std::thread::id servicingThread_;
    // Removals asked for by other threads while a pass runs; done as it ends.
    std::unordered_set<const IdleStateListener*> removeAfterPass_;
};

}  // namespace common::ssh
