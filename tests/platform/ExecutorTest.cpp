#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/Errors.h"
#include "platform/Executor.h"
#include "platform/Thread.h"

namespace platform {
namespace {

using namespace std::chrono_literals;

// A gate that jobs wait on until the test opens it.
class Gate {
public:
    // Notifies under the lock: a waiter may destroy the gate as soon as it sees it open.
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        cv_.notify_all();
    }
    void wait() {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool open_ = false;
};

template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 3000ms) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(2ms);
    }
    return pred();
}

struct PoolKind {
    const char* name;
    std::unique_ptr<ExecutorService> (*make)();
};

class PoolStressTest : public ::testing::TestWithParam<PoolKind> {};

TEST_P(PoolStressTest, EveryJobFromSeveralSubmittersRunsExactlyOnce) {
    constexpr int kSubmitters = 4;
    constexpr int kPerSubmitter = 2500;
    auto pool = GetParam().make();
    std::vector<std::atomic<int>> runs(kSubmitters * kPerSubmitter);
    std::vector<std::vector<std::shared_ptr<JobHandle>>> handles(kSubmitters);

    std::vector<std::thread> submitters;
    for (int s = 0; s < kSubmitters; ++s) {
        submitters.emplace_back([&, s] {
            for (int i = 0; i < kPerSubmitter; ++i) {
                int slot = s * kPerSubmitter + i;
                handles[s].push_back(pool->submit([&runs, slot] { runs[slot].fetch_add(1); }));
            }
        });
    }
    for (auto& t : submitters)
        t.join();
    for (auto& list : handles) {
        for (auto& h : list)
            ASSERT_TRUE(h->waitDone(10'000));
    }
    for (std::size_t i = 0; i < runs.size(); ++i)
        ASSERT_EQ(runs[i].load(), 1) << "job " << i;

    pool->shutdownNow();
    EXPECT_TRUE(pool->awaitTermination(5000));
    EXPECT_EQ(pool->getPoolSize(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Pools, PoolStressTest,
    ::testing::Values(PoolKind{"cached", [] { return newCachedThreadPool("stress-cached"); }},
                      PoolKind{"cachedShortKeepAlive", [] { return newCachedThreadPool("stress-short", 1); }},
                      PoolKind{"fixed", [] { return newFixedThreadPool("stress-fixed", 4); }},
                      PoolKind{"bounded", [] { return newBoundedCachedThreadPool("stress-bounded", 3); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CachedThreadPoolTest, ThreadsCarryTheirFullNameAndIdleOnesAreReused) {
    auto pool = newCachedThreadPool("a-rather-long-pool-prefix");
    std::string first, second;
    pool->submit([&] { first = Thread::currentName(); })->waitDone();
    // The first thread is idle once its job is done; wait until it is back in the pool.
    std::this_thread::sleep_for(20ms);
    pool->submit([&] { second = Thread::currentName(); })->waitDone();
    EXPECT_EQ(first, "a-rather-long-pool-prefix-1");
    EXPECT_EQ(second, first);
    EXPECT_EQ(pool->getPoolSize(), 1u);
}

// Work goes to the thread that went idle last, whose cache is still warm, not round the pool.
TEST(CachedThreadPoolTest, TheThreadIdleLastTakesTheNextJobs) {
    auto pool = newCachedThreadPool("warm");
    Gate first, second;
    std::string firstName, secondName;
    std::atomic<int> started{0};
    auto a = pool->submit([&] {
        firstName = Thread::currentName();
        started.fetch_add(1);
        first.wait();
    });
    auto b = pool->submit([&] {
        secondName = Thread::currentName();
        started.fetch_add(1);
        second.wait();
    });
    // Both running, on two threads, before either ends.
    ASSERT_TRUE(eventually([&] { return started.load() == 2; }));
    first.open();
    a->waitDone();
    std::this_thread::sleep_for(20ms);
    second.open();
    b->waitDone();
    ASSERT_NE(firstName, secondName);
    for (int i = 0; i < 3; ++i) {
        // The thread is idle once its job is done; wait until it is back in the pool.
        std::this_thread::sleep_for(20ms);
        std::string name;
        pool->submit([&] { name = Thread::currentName(); })->waitDone();
        EXPECT_EQ(name, secondName) << "job " << i;
    }
    EXPECT_EQ(pool->getPoolSize(), 2u);
}

TEST(CachedThreadPoolTest, BusyThreadsMakeItStartNewOnesAndKeepAliveShrinksIt) {
    auto pool = newCachedThreadPool("shrink", 50);
    Gate gate;
    std::mutex namesMutex;
    std::set<std::string> names;
    std::vector<std::shared_ptr<JobHandle>> jobs;
    for (int i = 0; i < 3; ++i) {
        jobs.push_back(pool->submit([&] {
            {
                std::lock_guard lock(namesMutex);
                names.insert(Thread::currentName());
            }
            gate.wait();
        }));
    }
    EXPECT_TRUE(eventually([&] {
        std::lock_guard lock(namesMutex);
        return names.size() == 3;
    }));
    EXPECT_EQ(pool->getPoolSize(), 3u);
    gate.open();
    for (auto& j : jobs)
        j->waitDone();

    EXPECT_TRUE(eventually([&] { return pool->getPoolSize() == 0; })) << pool->getPoolSize();
    std::string later;
    pool->submit([&] { later = Thread::currentName(); })->waitDone();
    EXPECT_EQ(later, "shrink-4");
    EXPECT_EQ((std::set<std::string>{"shrink-1", "shrink-2", "shrink-3"}), names);
}

TEST(CachedThreadPoolTest, ABoundedPoolRunsAtMostItsThreadsAndQueuesTheRest) {
    auto pool = newBoundedCachedThreadPool("bounded", 2, 50);
    Gate gate;
    std::atomic<int> running{0};
    std::atomic<int> most{0};
    std::vector<std::shared_ptr<JobHandle>> jobs;
    for (int i = 0; i < 5; ++i) {
        jobs.push_back(pool->submit([&] {
            int now = ++running;
            int seen = most.load();
            while (now > seen && !most.compare_exchange_weak(seen, now)) {
            }
            gate.wait();
            --running;
        }));
    }
    EXPECT_TRUE(eventually([&] { return running.load() == 2; }));
    EXPECT_EQ(pool->getPoolSize(), 2u);
    EXPECT_FALSE(jobs[4]->isDone());
    gate.open();
    for (auto& j : jobs)
        j->waitDone();
    EXPECT_EQ(most.load(), 2);
    EXPECT_TRUE(eventually([&] { return pool->getPoolSize() == 0; }));
}

TEST(CachedThreadPoolTest, ShutdownNowInterruptsRunningJobsAndRefusesNewOnes) {
    auto pool = newCachedThreadPool("stop");
    std::atomic<int> interrupted{0};
    std::atomic<int> started{0};
    std::vector<std::shared_ptr<JobHandle>> jobs;
    for (int i = 0; i < 3; ++i) {
        jobs.push_back(pool->submit([&] {
            ++started;
            try {
                Thread::sleepFor(20'000);
            } catch (const InterruptedException&) {
                ++interrupted;
            }
        }));
    }
    ASSERT_TRUE(eventually([&] { return started.load() == 3; }));

    auto begin = std::chrono::steady_clock::now();
    pool->shutdownNow();
    EXPECT_TRUE(pool->isShutdown());
    EXPECT_TRUE(pool->awaitTermination(5000));
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 2s);
    EXPECT_EQ(interrupted.load(), 3);
    for (auto& j : jobs)
        EXPECT_TRUE(j->isDone());

    try {
        pool->submit([] {});
        FAIL() << "submit after shutdown was accepted";
    } catch (const RejectedExecutionException& e) {
        EXPECT_STREQ(e.what(), "Executor has been shut down");
    }
}

TEST(FixedThreadPoolTest, RunsInSubmissionOrderOnOneThreadAndShutdownDropsTheQueue) {
    auto pool = newFixedThreadPool("fifo", 1);
    Gate gate;
    std::vector<int> order;
    auto blocker = pool->submit([&] { gate.wait(); });
    std::vector<std::shared_ptr<JobHandle>> jobs;
    for (int i = 0; i < 5; ++i)
        jobs.push_back(pool->submit([&order, i] { order.push_back(i); }));
    gate.open();
    for (auto& j : jobs)
        j->waitDone();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_EQ(pool->getPoolSize(), 1u);

    // A job stuck behind a running one is dropped by shutdownNow: done, but never run.
    Gate second;
    std::atomic<bool> queuedRan{false};
    auto running = pool->submit([&] { second.wait(); });
    auto queued = pool->submit([&] { queuedRan = true; });
    pool->shutdownNow();
    EXPECT_TRUE(queued->isDone());
    second.open();
    EXPECT_TRUE(pool->awaitTermination(5000));
    EXPECT_TRUE(running->isDone());
    EXPECT_FALSE(queuedRan.load());
    EXPECT_THROW(pool->submit([] {}), RejectedExecutionException);
}

TEST(FixedThreadPoolTest, RejectsANonPositiveThreadCount) {
    EXPECT_THROW(newFixedThreadPool("none", 0), IllegalArgumentException);
}

TEST(ThreadPoolTest, AFailureEscapingAJobIsReportedAndTheThreadGoesOn) {
    auto pool = newFixedThreadPool("thrower", 1);
    ::testing::internal::CaptureStderr();
    pool->submit([] { throw std::runtime_error("job failed on purpose"); })->waitDone();
    pool->submit([] { throw 42; })->waitDone();
    std::string name;
    pool->submit([&] { name = Thread::currentName(); })->waitDone();
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(name, "thrower-1");
    EXPECT_NE(err.find("Exception in thread \"thrower-1\" runtime_error: job failed on purpose"), std::string::npos)
        << err;
}

TEST(ThreadPoolTest, AStaleInterruptDoesNotReachTheNextJob) {
    auto pool = newFixedThreadPool("stale", 1);
    pool->submit([] { Thread::currentInterruptState()->interrupted = true; })->waitDone();
    bool sawInterrupt = true;
    pool->submit([&] { sawInterrupt = Thread::interrupted(); })->waitDone();
    EXPECT_FALSE(sawInterrupt);
}

TEST(ThreadPoolTest, DestroyingAPoolWithRunningJobsStopsAndJoinsThem) {
    std::atomic<int> finished{0};
    auto pool = newCachedThreadPool("doomed");
    std::atomic<int> started{0};
    for (int i = 0; i < 4; ++i) {
        pool->submit([&] {
            ++started;
            try {
                Thread::sleepFor(20'000);
            } catch (const InterruptedException&) {
            }
            ++finished;
        });
    }
    // One job ignores interruption but ends by itself; the destructor must wait for it.
    pool->submit([&] {
        ++started;
        std::this_thread::sleep_for(100ms);
        ++finished;
    });
    ASSERT_TRUE(eventually([&] { return started.load() == 5; }));
    auto begin = std::chrono::steady_clock::now();
    pool.reset();
    EXPECT_EQ(finished.load(), 5);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 3s);
}

TEST(ThreadPoolTest, AJobMayDestroyItsOwnPool) {
    auto pool = newCachedThreadPool("self");
    Gate destroyed;
    std::atomic<int> sibling{0};
    pool->submit([&] {
        try {
            Thread::sleepFor(20'000);
        } catch (const InterruptedException&) {
            ++sibling;
        }
    });
    pool->submit([&] {
        pool.reset();
        destroyed.open();
    });
    destroyed.wait();
    EXPECT_EQ(pool, nullptr);
    EXPECT_EQ(sibling.load(), 1);
    // The destroying thread leaves on its own; give it time so the test ends without it.
    std::this_thread::sleep_for(50ms);
}

TEST(JobHandleTest, WaitsTimeOutAndInterruptedWaitersLeave) {
    auto pool = newCachedThreadPool("handle");
    Gate gate;
    auto handle = pool->submit([&] { gate.wait(); });
    EXPECT_FALSE(handle->waitDone(20));
    EXPECT_FALSE(handle->isDone());

    std::atomic<bool> interruptedWaiter{false};
    Thread waiter("waiter", [&] {
        try {
            handle->waitDone();
        } catch (const InterruptedException&) {
            interruptedWaiter = true;
        }
    });
    waiter.start();
    std::this_thread::sleep_for(20ms);
    waiter.interrupt();
    waiter.join();
    EXPECT_TRUE(interruptedWaiter.load());

    // The timed wait that lets an interrupt through: a minute's limit ends within moments.
    std::atomic<bool> interruptedTimedWaiter{false};
    Thread timedWaiter("timed-waiter", [&] {
        try {
            handle->waitDoneInterruptibly(60'000);
        } catch (const InterruptedException&) {
            interruptedTimedWaiter = true;
        }
    });
    timedWaiter.start();
    std::this_thread::sleep_for(20ms);
    const auto interruptedAt = std::chrono::steady_clock::now();
    timedWaiter.interrupt();
    timedWaiter.join();
    EXPECT_TRUE(interruptedTimedWaiter.load());
    EXPECT_LT(std::chrono::steady_clock::now() - interruptedAt, 2s);
    EXPECT_FALSE(handle->waitDoneInterruptibly(10));

    gate.open();
    EXPECT_TRUE(handle->waitDone(5000));
    handle->waitDone();
    EXPECT_TRUE(handle->waitDoneInterruptibly(0));
}

}  // namespace
}  // namespace platform
