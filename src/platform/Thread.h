#pragma once
// Threads with names kept in full (the OS cuts them to 15 bytes) and cooperative interruption:
// interrupt() sets a flag and wakes the condition variable the thread is blocked on, if it waits
// through one of the interruptible waits below.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/Errors.h"

namespace platform {

// The interrupt flag of one thread, shared by the thread and those that may interrupt it, and the
// wait the thread is blocked in, so that an interrupt can wake it.
struct InterruptState {
    std::atomic<bool> interrupted{false};

    // Sets the flag and wakes the registered wait. Takes the mutex of that wait, so it must not be
    // called while holding a mutex the interrupted thread may wait with.
    void interrupt() noexcept;

private:
    template <class Condition, class Mutex>
    friend class InterruptibleWait;
    using Wake = void (*)(void* condition, void* mutex);

    void registerWait(void* condition, void* mutex, Wake wake) noexcept;
    // Clears the registration; true when an interrupter still uses it and must be waited for
    // (with the waiter's mutex let go, as the interrupter needs it) by awaitInterrupters.
    bool unregisterWait() noexcept;
    void awaitInterrupters() noexcept;

    // Guards the registration and the count of interrupters still using it. Never held while
    // taking a waiter's mutex, which is taken before it by the waiter.
    std::mutex mutex_;
    std::condition_variable released_;
    void* waitCondition_ = nullptr;
    void* waitMutex_ = nullptr;
    Wake wake_ = nullptr;
    int notifying_ = 0;
};

class Thread {
public:
    // A thread that will run `body` under `name` once started. Daemon threads are those the
    // process need not wait for; the flag is informational, every thread is joined or left to
    // the process's end by its owner.
    Thread(std::string name, std::function<void()> body, bool daemon = false);
    // Joins a started thread that has not been joined.
    ~Thread();
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    void start();
    void join();
    bool joinable() const noexcept { return thread_.joinable(); }
    // Sets the thread's interrupt flag and wakes its interruptible wait (see InterruptState).
    void interrupt() noexcept;
    bool isInterrupted() const noexcept { return interrupt_->interrupted.load(); }
    // The thread's interrupt state, for interrupting it after letting go of a lock.
    std::shared_ptr<InterruptState> interruptState() const noexcept { return interrupt_; }
    bool isDaemon() const noexcept { return daemon_; }
    const std::string& getName() const noexcept { return name_; }
    std::thread::id getId() const noexcept { return thread_.get_id(); }

    // The calling thread's full name ("main" for the main thread, "thread-N" for unnamed ones).
    static const std::string& currentName();
    // Renames the calling thread (the OS sees the first 15 bytes).
    static void setCurrentName(std::string name);
    // Tests and clears the calling thread's interrupt flag.
    static bool interrupted() noexcept;
    // Throws InterruptedException, clearing the flag, when the calling thread was interrupted.
    static void checkInterrupted();
    // The calling thread's interrupt state, for code that interrupts threads it did not start.
    static std::shared_ptr<InterruptState> currentInterruptState();
    // Sleeps until `millis` have passed; throws InterruptedException, clearing the flag, when the
    // calling thread is or becomes interrupted.
    static void sleepFor(std::int64_t millis);

    // Waits on `condition` under `lock` until `ready` holds, `deadline` passes or the calling
    // thread is interrupted, with no wake-up in between but the condition's notifications. Returns
    // `ready()`, tested last under the lock; throws InterruptedException, clearing the flag, when
    // the thread was interrupted and `ready` does not hold. `deadline` is on the steady clock.
    // `Condition` is std::condition_variable with std::mutex, or std::condition_variable_any.
    template <class Condition, class Mutex, class Predicate>
    static bool waitUntil(Condition& condition, std::unique_lock<Mutex>& lock,
                          std::chrono::steady_clock::time_point deadline, Predicate ready);
    // As waitUntil, for at most `millis` (none when not positive).
    template <class Condition, class Mutex, class Predicate>
    static bool waitFor(Condition& condition, std::unique_lock<Mutex>& lock, std::int64_t millis, Predicate ready);
    // As waitUntil, with no deadline: returns once `ready` holds.
    template <class Condition, class Mutex, class Predicate>
    static void wait(Condition& condition, std::unique_lock<Mutex>& lock, Predicate ready);

private:
    std::string name_;
    std::function<void()> body_;
    bool daemon_;
    std::shared_ptr<InterruptState> interrupt_;
    std::thread thread_;
    bool started_ = false;
};

// Registers the calling thread's wait on `condition` (with the mutex `lock` holds) for as long
// as it lives, so that interrupting the thread notifies `condition` under that mutex: an interrupt
// then cannot fall between the waiter's test of the flag and its wait. Create and destroy it with
// `lock` held. The destructor lets the mutex go for a moment when an interrupter is still busy
// with it, so a caller tests its condition again afterwards. One registration per thread at a time.
template <class Condition, class Mutex>
class InterruptibleWait {
public:
    InterruptibleWait(Condition& condition, std::unique_lock<Mutex>& lock)
        : state_(Thread::currentInterruptState()), lock_(lock) {
        state_->registerWait(&condition, lock.mutex(), [](void* c, void* m) {
            std::lock_guard waiterLock(*static_cast<Mutex*>(m));
            static_cast<Condition*>(c)->notify_all();
        });
    }
    ~InterruptibleWait() {
        if (!state_->unregisterWait()) return;
        lock_.unlock();
        state_->awaitInterrupters();
        lock_.lock();
    }
    InterruptibleWait(const InterruptibleWait&) = delete;
    InterruptibleWait& operator=(const InterruptibleWait&) = delete;

    // True when the thread has been interrupted; the flag stays set.
    bool interruptPending() const noexcept { return state_->interrupted.load(); }

private:
    std::shared_ptr<InterruptState> state_;
    std::unique_lock<Mutex>& lock_;
};

template <class Condition, class Mutex, class Predicate>
bool Thread::waitUntil(Condition& condition, std::unique_lock<Mutex>& lock,
                       std::chrono::steady_clock::time_point deadline, Predicate ready) {
    const bool forever = deadline == std::chrono::steady_clock::time_point::max();
    {
        InterruptibleWait<Condition, Mutex> registration(condition, lock);
        while (!ready() && !registration.interruptPending()) {
            if (forever) {
                condition.wait(lock);
            } else if (condition.wait_until(lock, deadline) == std::cv_status::timeout) {
                break;
            }
        }
    }  // leaving the registration may have let the lock go, so `ready` is judged after it
    if (ready()) return true;
    checkInterrupted();
    return false;
}

template <class Condition, class Mutex, class Predicate>
bool Thread::waitFor(Condition& condition, std::unique_lock<Mutex>& lock, std::int64_t millis, Predicate ready) {
    using namespace std::chrono;
    const auto now = steady_clock::now();
    // A limit beyond the clock's range waits without one rather than overflowing.
    const auto room = duration_cast<milliseconds>(steady_clock::time_point::max() - now).count();
    const auto deadline =
        millis >= room ? steady_clock::time_point::max() : now + milliseconds(std::max<std::int64_t>(millis, 0));
    return waitUntil(condition, lock, deadline, std::move(ready));
}

template <class Condition, class Mutex, class Predicate>
void Thread::wait(Condition& condition, std::unique_lock<Mutex>& lock, Predicate ready) {
    waitUntil(condition, lock, std::chrono::steady_clock::time_point::max(), std::move(ready));
}

}  // namespace platform
