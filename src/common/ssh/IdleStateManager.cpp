#include "common/ssh/IdleStateManager.h"

#include <exception>
#include <thread>
#include <vector>

#include "platform/Errors.h"

namespace common::ssh {

IdleStateManager::IdleStateManager(std::int32_t servicePeriodSeconds, std::int32_t idlePeriods,
                                   const platform::Clock& clock)
    : clock_(clock), servicePeriod_(servicePeriodSeconds), idlePeriods_(idlePeriods) {}

void IdleStateManager::registerListener(const std::shared_ptr<IdleStateListener>& listener) {
    if (!listener) throw platform::NullPointerException("Cannot register a null idle-state listener");
    std::lock_guard lock(mutex_);
    removeAfterPass_.erase(listener.get());
    const auto now = clock_.currentTimeMillis();
    auto found = index_.find(listener.get());
    if (found != index_.end()) {
        // Also replaces a dead entry left by an earlier listener at the same address.
        found->second->listener = listener;
        found->second->lastActivity = now;
        return;
    }
    entries_.push_back(Entry{listener.get(), listener, now});
    index_.emplace(listener.get(), std::prev(entries_.end()));
}

void IdleStateManager::reset(const IdleStateListener& listener) {
    std::lock_guard lock(mutex_);
    auto found = index_.find(&listener);
    // A dead entry belongs to an earlier object at this address, not to this listener.
    if (found != index_.end() && !found->second->listener.expired())
        found->second->lastActivity = clock_.currentTimeMillis();
}

void IdleStateManager::remove(const IdleStateListener& listener) {
    std::lock_guard lock(mutex_);
    if (servicing_) {
        // Another thread's removal waits for the end of the pass, as it would have waited for the
        // lock; one from inside the pass does nothing.
        if (servicingThread_ != std::this_thread::get_id()) removeAfterPass_.insert(&listener);
        return;
    }
    auto found = index_.find(&listener);
    if (found != index_.end()) erase(found->second);
}

bool IdleStateManager::isReady() const {
    return elapsedSeconds(clock_.currentTimeMillis(), lastService_.load()) >= servicePeriod_;
}

void IdleStateManager::service() {
    struct Candidate {
        Entries::iterator entry;
        std::weak_ptr<IdleStateListener> listener;
    };
    std::vector<Candidate> due;
    std::unique_lock lock(mutex_);
    if (servicing_) return;
    lastService_ = clock_.currentTimeMillis();

    // 64-bit, so large settings cannot wrap round and make every listener idle at once.
    const std::int64_t idleSeconds = std::int64_t{servicePeriod_} * idlePeriods_;
    for (auto it = entries_.begin(); it != entries_.end();) {
        // expired() rather than lock(): a reference taken here could be the last one, and its
        // destructor may call remove() under our lock.
        if (it->listener.expired()) {
            it = erase(it);
        } else {
            if (elapsedSeconds(clock_.currentTimeMillis(), it->lastActivity) >= idleSeconds)
                due.push_back(Candidate{it, it->listener});
            ++it;
        }
    }
    if (due.empty()) return;

    // The listeners are called with the lock let go, so they may use the manager from any thread.
    // Only this pass erases entries while servicing_ is set, so the iterators stay valid.
    servicing_ = true;
    servicingThread_ = std::this_thread::get_id();
    lock.unlock();
    std::vector<Entries::iterator> finished;
    std::exception_ptr failure;
    for (auto& candidate : due) {
        try {
            // One that died meanwhile (even by an earlier listener's idle()) is not called; a
            // dead entry goes on the next pass.
            auto listener = candidate.listener.lock();
            if (listener && listener->idle()) finished.push_back(candidate.entry);
        } catch (...) {
            failure = std::current_exception();
            break;
        }
    }
    lock.lock();
    for (auto entry : finished)
        erase(entry);
    for (auto key : removeAfterPass_) {
        auto found = index_.find(key);
        if (found != index_.end()) erase(found->second);
    }
    removeAfterPass_.clear();
    servicing_ = false;
    servicingThread_ = {};
    lock.unlock();
    if (failure) std::rethrow_exception(failure);
}

IdleStateManager::Entries::iterator IdleStateManager::erase(Entries::iterator entry) {
    index_.erase(entry->key);
    return entries_.erase(entry);
}

}  // namespace common::ssh
