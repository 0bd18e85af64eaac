#include "platform/Thread.h"

#include <pthread.h>

#include <atomic>
#include <chrono>

#include "platform/Console.h"
#include "platform/Errors.h"

namespace platform {
namespace {

std::atomic<long> unnamedCounter{0};
std::atomic<bool> mainSeen{false};

struct ThreadIdentity {
    std::string name;
    std::shared_ptr<InterruptState> interrupt = std::make_shared<InterruptState>();
};

ThreadIdentity& identity() {
    thread_local ThreadIdentity id = [] {
        ThreadIdentity t;
        bool expected = false;
        // The first thread to ask is the one that started the library: the main thread.
        if (mainSeen.compare_exchange_strong(expected, true)) {
            t.name = "main";
        } else {
            t.name = "thread-" + std::to_string(++unnamedCounter);
        }
        return t;
    }();
    return id;
}

void setOsName(const std::string& name) {
    std::string shortName = name.substr(0, 15);
    ::pthread_setname_np(::pthread_self(), shortName.c_str());
}

// Claims the name "main" for the thread that runs static initialisation.
const bool mainClaimed = [] {
    identity();
    return true;
}();

}  // namespace

Thread::Thread(std::string name, std::function<void()> body, bool daemon)
    : name_(std::move(name)), body_(std::move(body)), daemon_(daemon), interrupt_(std::make_shared<InterruptState>()) {}

Thread::~Thread() {
    if (thread_.joinable()) {
        if (thread_.get_id() == std::this_thread::get_id()) {
            thread_.detach();  // a thread that owns itself cannot join itself
        } else {
            thread_.join();
        }
    }
}

void Thread::start() {
    if (thread_.joinable() || started_) throw IllegalStateException("Thread already started: " + name_);
    // The body moves into the thread so that what it captures is released when the thread ends,
    // not when this object is destroyed.
    thread_ = std::thread([name = name_, body = std::move(body_), interrupt = interrupt_] {
        auto& id = identity();
        id.name = name;
        id.interrupt = interrupt;
        setOsName(name);
        try {
            body();
        } catch (const std::exception& e) {
            // A failure escaping a thread must not end the process; report it as the thread ends.
            writeStderr("Exception in thread \"" + name + "\" " + typeName(e) + ": " + e.what() + "\n");
        } catch (...) {
            writeStderr("Exception in thread \"" + name + "\" of unknown type\n");
        }
    });
    started_ = true;
}

void Thread::join() {
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void InterruptState::interrupt() noexcept {
    interrupted.store(true);
    void* condition;
    void* waitMutex;
    Wake wake;
    {
        std::lock_guard lock(mutex_);
        if (waitCondition_ == nullptr) return;  // not waiting: the flag is tested before any wait
        condition = waitCondition_;
        waitMutex = waitMutex_;
        wake = wake_;
        ++notifying_;  // keeps the wait registered, and so its condition alive, until we are done
    }
    // Under the waiter's mutex, so the waiter is either still before its test of the flag or
    // already in its wait.
    wake(condition, waitMutex);
    std::lock_guard lock(mutex_);
    if (--notifying_ == 0) released_.notify_all();
}

void InterruptState::registerWait(void* condition, void* mutex, Wake wake) noexcept {
    std::lock_guard lock(mutex_);
    waitCondition_ = condition;
    waitMutex_ = mutex;
    wake_ = wake;
}

bool InterruptState::unregisterWait() noexcept {
    std::lock_guard lock(mutex_);
    waitCondition_ = nullptr;
    waitMutex_ = nullptr;
    wake_ = nullptr;
    return notifying_ > 0;
}

void InterruptState::awaitInterrupters() noexcept {
    std::unique_lock lock(mutex_);
    released_.wait(lock, [&] { return notifying_ == 0; });
}

void Thread::interrupt() noexcept {
    interrupt_->interrupt();
}

const std::string& Thread::currentName() {
    return identity().name;
}

void Thread::setCurrentName(std::string name) {
    setOsName(name);
    identity().name = std::move(name);
}

bool Thread::interrupted() noexcept {
    return identity().interrupt->interrupted.exchange(false);
}

void Thread::checkInterrupted() {
    if (interrupted()) throw InterruptedException();
}

std::shared_ptr<InterruptState> Thread::currentInterruptState() {
    return identity().interrupt;
}

void Thread::sleepFor(std::int64_t millis) {
    checkInterrupted();
    if (millis <= 0) return;
    // Nothing notifies this condition but an interrupt, so the sleep lasts until its end.
    std::mutex mutex;
    std::condition_variable woken;
    std::unique_lock lock(mutex);
    waitFor(woken, lock, millis, [] { return false; });
}

}  // namespace platform
