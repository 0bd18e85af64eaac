#pragma once
// Thread pools. A submitted job returns a handle that tells when that job has finished.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace platform {

// The record of one submitted job. Thread-safe.
class JobHandle {
public:
    bool isDone() const;
    // Blocks until the job has finished (run or dropped). Throws InterruptedException when the
    // waiting thread is interrupted.
    void waitDone() const;
    // Waits at most `millis`; true when the job finished in time.
    bool waitDone(std::int64_t millis) const;
    // As waitDone(millis), and throws InterruptedException when the waiting thread is interrupted.
    bool waitDoneInterruptibly(std::int64_t millis) const;
    // Marks the job finished; called by the pool.
    void markDone();

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    bool done_ = false;
};

class ExecutorService {
public:
    virtual ~ExecutorService() = default;
    // Runs the job on a pool thread. Throws RejectedExecutionException after shutdown.
    // A failure escaping the job is swallowed by the pool (jobs report their own failures).
    virtual std::shared_ptr<JobHandle> submit(std::function<void()> job) = 0;
    // Refuses new jobs, drops queued ones and interrupts running ones; does not wait.
    virtual void shutdownNow() = 0;
    virtual bool isShutdown() const = 0;
    // Waits up to `millis` for every pool thread to end; true when they have.
    virtual bool awaitTermination(std::int64_t millis) = 0;
    // The number of threads the pool holds now; 0 for executors that keep no threads.
    virtual std::size_t getPoolSize() const { return 0; }
};

// A pool that hands each job to an idle thread or starts a new one; idle threads end after the
// keep-alive. Threads are named "<prefix>-N".
std::unique_ptr<ExecutorService> newCachedThreadPool(std::string threadNamePrefix,
                                                     std::int64_t keepAliveMillis = 60'000);
// As newCachedThreadPool, with at most `maxThreads` threads: jobs beyond wait their turn.
std::unique_ptr<ExecutorService> newBoundedCachedThreadPool(std::string threadNamePrefix, std::size_t maxThreads,
                                                            std::int64_t keepAliveMillis = 60'000);
// A pool of at most `threads` threads with an unbounded queue.
std::unique_ptr<ExecutorService> newFixedThreadPool(std::string threadNamePrefix, int threads);

}  // namespace platform
