#include "platform/Executor.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <deque>
#include <map>
#include <thread>
#include <vector>

#include "platform/Console.h"
#include "platform/Errors.h"
#include "platform/Thread.h"

namespace platform {

bool JobHandle::isDone() const {
    std::lock_guard lock(mutex_);
    return done_;
}

void JobHandle::waitDone() const {
    std::unique_lock lock(mutex_);
    Thread::wait(cv_, lock, [&] { return done_; });
}

bool JobHandle::waitDone(std::int64_t millis) const {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::milliseconds(std::max<std::int64_t>(millis, 0)), [&] { return done_; });
}

bool JobHandle::waitDoneInterruptibly(std::int64_t millis) const {
    std::unique_lock lock(mutex_);
    return Thread::waitFor(cv_, lock, millis, [&] { return done_; });
}

void JobHandle::markDone() {
    {
        std::lock_guard lock(mutex_);
        done_ = true;
    }
    cv_.notify_all();
}

namespace {

struct Job {
    std::function<void()> run;
    std::shared_ptr<JobHandle> handle;
};

// The state the pool threads share with the pool object. Workers hold it strongly, so a pool
// destroyed by one of its own jobs stays alive until that worker leaves.
struct PoolState {
    PoolState(std::string threadPrefix, std::size_t threadLimit, std::int64_t keepAlive)
        : prefix(std::move(threadPrefix)), maxThreads(threadLimit), keepAliveMillis(keepAlive) {}

    const std::string prefix;
    const std::size_t maxThreads;
    const std::int64_t keepAliveMillis;  // negative: threads wait for work forever

    // One idle worker's wake-up. Shared, so a submitter can wake it after letting go of the lock
    // even if the worker has meanwhile woken by itself and left.
    struct Idle {
        std::condition_variable cv;
        bool woken = false;  // guarded by the pool's lock
    };

    std::mutex mutex;
    std::condition_variable threadEnded;
    std::deque<Job> queue;
    // Idle workers, the one that went idle last at the back: work goes to it, whose cache and
    // processor are still warm with the last job (often the same connection's previous step),
    // rather than round the pool as one shared condition variable would hand it out.
    std::vector<std::shared_ptr<Idle>> idle;
    std::map<std::uint64_t, std::unique_ptr<Thread>> live;
    // Threads that have left their loop but may not be joined yet; the next thread to leave,
    // awaitTermination or the pool's destructor joins them.
    std::vector<std::unique_ptr<Thread>> finished;
    std::uint64_t threadCounter = 0;
    std::atomic<bool> shutdown{false};
};

void runJob(Job& job) {
    try {
        job.run();
    } catch (const std::exception& e) {
        // Jobs report their own failures; the pool keeps the thread and says what escaped.
        writeStderr("Exception in thread \"" + Thread::currentName() + "\" " + typeName(e) + ": " + e.what() + "\n");
    } catch (...) {
        writeStderr("Exception in thread \"" + Thread::currentName() + "\" of unknown type\n");
    }
}

void workerLoop(const std::shared_ptr<PoolState>& state, std::uint64_t id) {
    PoolState& s = *state;
    std::unique_lock lock(s.mutex);
    while (!s.shutdown.load()) {
        if (s.queue.empty()) {
            auto me = std::make_shared<PoolState::Idle>();
            s.idle.push_back(me);
            auto ready = [&] { return s.shutdown.load() || me->woken; };
            if (s.keepAliveMillis < 0) {
                me->cv.wait(lock, ready);
            } else {
                me->cv.wait_for(lock, std::chrono::milliseconds(s.keepAliveMillis), ready);
            }
            if (!me->woken) {
                // Timed out (or shut down) while still listed: nobody counts on this worker now.
                s.idle.erase(std::find(s.idle.begin(), s.idle.end(), me));
                break;
            }
            if (s.shutdown.load()) break;
            // Woken for a job another worker may have taken on its way round: look again.
            if (s.queue.empty()) continue;
        }
        Job job = std::move(s.queue.front());
        s.queue.pop_front();
        lock.unlock();

        // A stale interrupt from an earlier job must not hit this one; one from shutdownNow must,
        // even when it raced with the clearing.
        Thread::interrupted();
        if (s.shutdown.load()) Thread::currentInterruptState()->interrupted.store(true);
        runJob(job);
        auto handle = std::move(job.handle);
        job.run = nullptr;  // release what the job captured before waiters hear it is done
        handle->markDone();

        lock.lock();
    }

    std::vector<std::unique_ptr<Thread>> toJoin;
    toJoin.swap(s.finished);
    auto self = s.live.find(id);
    if (self != s.live.end()) {
        s.finished.push_back(std::move(self->second));
        s.live.erase(self);
    }
    s.threadEnded.notify_all();
    lock.unlock();
    for (auto& t : toJoin)
        t->join();
}

class ThreadPoolExecutor : public ExecutorService {
public:
    ThreadPoolExecutor(std::string prefix, std::size_t maxThreads, std::int64_t keepAliveMillis)
        : state_(std::make_shared<PoolState>(std::move(prefix), maxThreads, keepAliveMillis)) {}

    ~ThreadPoolExecutor() override {
        shutdownNow();
        PoolState& s = *state_;
        std::vector<std::unique_ptr<Thread>> toJoin;
        {
            std::unique_lock lock(s.mutex);
            // A job may destroy its own pool; that thread cannot wait for itself and leaves later.
            const auto me = std::this_thread::get_id();
            auto othersEnded = [&] {
                return std::all_of(s.live.begin(), s.live.end(),
                                   [&](const auto& entry) { return entry.second->getId() == me; });
            };
            s.threadEnded.wait(lock, othersEnded);
            toJoin.swap(s.finished);
        }
        for (auto& t : toJoin)
            t->join();
    }

    std::shared_ptr<JobHandle> submit(std::function<void()> job) override {
        if (!job) throw NullPointerException("job");
        auto handle = std::make_shared<JobHandle>();
        PoolState& s = *state_;
        std::shared_ptr<PoolState::Idle> wake;
        {
            std::lock_guard lock(s.mutex);
            if (s.shutdown.load()) throw RejectedExecutionException("Executor has been shut down");
            s.queue.push_back(Job{std::move(job), handle});
            if (!s.idle.empty()) {
                wake = std::move(s.idle.back());
                s.idle.pop_back();
                wake->woken = true;
            } else if (s.live.size() < s.maxThreads) {
                startWorker();
            }
            // Otherwise every thread is busy and the pool is full: the job waits its turn.
        }
        // Woken after the lock is let go, or the idle thread would wake only to wait for it; it
        // looks at the queue again, so a job taken meanwhile by another thread is no lost wake-up.
        if (wake) wake->cv.notify_one();
        return handle;
    }

    void shutdownNow() override {
        PoolState& s = *state_;
        std::deque<Job> dropped;
        std::vector<std::shared_ptr<InterruptState>> running;
        std::vector<std::shared_ptr<PoolState::Idle>> idle;
        {
            std::lock_guard lock(s.mutex);
            s.shutdown.store(true);
            dropped.swap(s.queue);
            for (auto& entry : s.live)
                running.push_back(entry.second->interruptState());
            idle = s.idle;
        }
        // Interrupting takes the mutex a job waits with, and that job may be submitting to this
        // pool under it, so the pool's lock is let go first.
        for (auto& interrupt : running)
            interrupt->interrupt();
        for (auto& waiter : idle)
            waiter->cv.notify_all();
        for (auto& job : dropped) {
            job.run = nullptr;
            job.handle->markDone();
        }
    }

    bool isShutdown() const override { return state_->shutdown.load(); }

    bool awaitTermination(std::int64_t millis) override {
        PoolState& s = *state_;
        std::vector<std::unique_ptr<Thread>> toJoin;
        bool ended;
        {
            std::unique_lock lock(s.mutex);
            ended = s.threadEnded.wait_for(lock, std::chrono::milliseconds(std::max<std::int64_t>(millis, 0)),
                                           [&] { return s.live.empty(); });
            toJoin.swap(s.finished);
        }
        for (auto& t : toJoin)
            t->join();
        return ended;
    }

    std::size_t getPoolSize() const override {
        std::lock_guard lock(state_->mutex);
        return state_->live.size();
    }

private:
    // Called with the pool's lock held.
    void startWorker() {
        PoolState& s = *state_;
        const std::uint64_t id = ++s.threadCounter;
        auto thread = std::make_unique<Thread>(
            s.prefix + "-" + std::to_string(id), [state = state_, id] { workerLoop(state, id); }, true);
        try {
            thread->start();
        } catch (const std::exception&) {
            // With no thread at all the job would never run; with some, one of them will take it.
            if (s.live.empty()) {
                s.queue.pop_back();
                throw RejectedExecutionException("Could not start a pool thread", std::current_exception());
            }
            return;
        }
        s.live.emplace(id, std::move(thread));
    }

    std::shared_ptr<PoolState> state_;
};

}  // namespace

std::unique_ptr<ExecutorService> newCachedThreadPool(std::string threadNamePrefix, std::int64_t keepAliveMillis) {
    return std::make_unique<ThreadPoolExecutor>(std::move(threadNamePrefix), SIZE_MAX,
                                                std::max<std::int64_t>(keepAliveMillis, 0));
}

std::unique_ptr<ExecutorService> newBoundedCachedThreadPool(std::string threadNamePrefix, std::size_t maxThreads,
                                                            std::int64_t keepAliveMillis) {
    if (maxThreads == 0) throw IllegalArgumentException("A bounded thread pool needs at least one thread");
    return std::make_unique<ThreadPoolExecutor>(std::move(threadNamePrefix), maxThreads,
                                                std::max<std::int64_t>(keepAliveMillis, 0));
}

std::unique_ptr<ExecutorService> newFixedThreadPool(std::string threadNamePrefix, int threads) {
    if (threads <= 0) throw IllegalArgumentException("A fixed thread pool needs at least one thread");
    return std::make_unique<ThreadPoolExecutor>(std::move(threadNamePrefix), static_cast<std::size_t>(threads), -1);
}

}  // namespace platform
