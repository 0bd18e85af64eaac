#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "SshTestSupport.h"
#include "common/ssh/ConnectionAwareTask.h"
#include "common/ssh/ConnectionManager.h"
#include "common/ssh/ExecutorOperationQueues.h"
#include "common/ssh/ExecutorOperationSupport.h"
#include "platform/Errors.h"
#include "platform/Executor.h"
#include "platform/Thread.h"

namespace common::ssh {
namespace {

using namespace std::chrono_literals;
using test::FakeConnection;
using test::Latch;
using test::ManualExecutor;
using test::SwappableContext;
using test::TestSupport;

// A few distinct queue ids of our own, beside the support's four.
const int kQueueA = ExecutorOperationQueues::generateUniqueQueue("ExecutorOperationSupportTest.a");
const int kQueueB = ExecutorOperationQueues::generateUniqueQueue("ExecutorOperationSupportTest.b");

class ExecutorOperationSupportTest : public ::testing::Test {
protected:
    void TearDown() override {
        pool_->shutdownNow();
        EXPECT_TRUE(pool_->awaitTermination(10'000));
    }

    std::shared_ptr<LambdaTask> task(std::function<void()> work) {
        return std::make_shared<LambdaTask>(connection_, std::move(work));
    }

    ConnectionManager manager_{"test-manager"};
    std::shared_ptr<Connection> connection_ = std::make_shared<FakeConnection>(manager_);
    std::shared_ptr<platform::ExecutorService> pool_ = platform::newCachedThreadPool("ssh-test", 1'000);
    SwappableContext context_{pool_};
    TestSupport support_{"test-protocol", context_};
};

TEST_F(ExecutorOperationSupportTest, TasksOfOneQueueRunInOrderOneAtATimeWhileOtherQueuesRunBeside) {
    std::mutex mutex;
    std::vector<int> order;
    std::vector<std::string> threadNames;
    std::atomic<int> inFlight{0};
    std::atomic<int> maxInFlight{0};
    Latch otherQueueRan;
    bool sawOtherQueue = false;

    auto step = [&](int n) {
        return task([&, n] {
            int now = ++inFlight;
            int seen = maxInFlight.load();
            while (now > seen && !maxInFlight.compare_exchange_weak(seen, now)) {
            }
            // The first task can only finish if another queue runs meanwhile.
            if (n == 1) sawOtherQueue = otherQueueRan.await(10s);
            std::this_thread::sleep_for(5ms);
            {
                std::lock_guard lock(mutex);
                order.push_back(n);
                threadNames.push_back(platform::Thread::currentName());
            }
            --inFlight;
        });
    };
    std::vector<std::shared_ptr<LambdaTask>> tasks = {step(1), step(2), step(3)};
    for (auto& t : tasks)
        support_.addTask(kQueueA, t);
    auto other = task([&] { otherQueueRan.open(); });
    support_.addTask(kQueueB, other);

    for (auto& t : tasks) {
        t->waitFor(10s);
        EXPECT_TRUE(t->isDone());
        EXPECT_TRUE(t->isSuccess());
    }
    EXPECT_TRUE(sawOtherQueue);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(maxInFlight.load(), 1);
    for (const auto& name : threadNames)
        EXPECT_EQ(name.rfind("ssh-test-", 0), 0u) << name;
}

// A task added just as the worker finds its list empty must still run, by that worker or a new
// one. Spinning on isDone() and adding after a random jitter lands adds all along the worker's
// finishing path; a lost hand-over shows as a task that never completes.
TEST_F(ExecutorOperationSupportTest, TaskAddedWhileTheWorkerFinishesStillRuns) {
    std::mt19937 random(12345);
    std::uniform_int_distribution<int> jitter(0, 300);
    for (int i = 0; i < 2000; ++i) {
        auto t = task([] {});
        support_.addTask(kQueueA, t);
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (!t->isDone() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        ASSERT_TRUE(t->isDone()) << "task " << i << " never ran";
        volatile int sink = 0;
        for (int n = jitter(random); n > 0; --n)
            sink = sink + 1;
    }
}

TEST_F(ExecutorOperationSupportTest, ConcurrentProducersKeepTheirOrderAndNeverOverlap) {
    constexpr int kProducers = 4;
    constexpr int kTasksEach = 300;
    std::atomic<int> inFlight{0};
    std::atomic<bool> overlapped{false};
    std::mutex mutex;
    std::vector<std::vector<int>> seen(kProducers);
    std::vector<std::shared_ptr<LambdaTask>> all[kProducers];
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
            for (int i = 0; i < kTasksEach; ++i) {
                auto t = task([&, p, i] {
                    if (++inFlight > 1) overlapped = true;
                    {
                        std::lock_guard lock(mutex);
                        seen[p].push_back(i);
                    }
                    --inFlight;
                });
                all[p].push_back(t);
                support_.addTask(kQueueA, t);
                if (i % 7 == 0) std::this_thread::yield();
            }
        });
    }
    for (auto& t : producers)
        t.join();
    for (auto& tasks : all) {
        for (auto& t : tasks) {
            t->waitFor(10s);
            ASSERT_TRUE(t->isDone());
        }
    }
    EXPECT_FALSE(overlapped.load());
    for (int p = 0; p < kProducers; ++p) {
        EXPECT_EQ(seen[p].size(), static_cast<std::size_t>(kTasksEach));
        EXPECT_TRUE(std::is_sorted(seen[p].begin(), seen[p].end())) << "producer " << p;
    }
}

// Work run in place takes the queue's turn: it runs on the caller's thread only while the queue
// is idle, tasks added meanwhile wait for it and then run on a worker, never on the caller, and a
// busy queue refuses so the caller queues instead.
TEST_F(ExecutorOperationSupportTest, WorkRunInPlaceTakesTheQueuesTurnOnTheCallersThread) {
    std::mutex mutex;
    std::vector<std::string> order;
    auto note = [&](const std::string& what) {
        std::lock_guard lock(mutex);
        order.push_back(what);
    };
    const auto caller = std::this_thread::get_id();
    std::shared_ptr<LambdaTask> queuedMeanwhile;
    std::thread::id queuedThread;
    const bool ran = support_.runNowIfIdle(kQueueA, [&] {
        note("in place");
        EXPECT_EQ(std::this_thread::get_id(), caller);
        // Nested: the queue is ours now, so it is busy for everyone, this thread included.
        EXPECT_FALSE(support_.runNowIfIdle(kQueueA, [&] { note("nested"); }));
        queuedMeanwhile = task([&] {
            queuedThread = std::this_thread::get_id();
            note("queued meanwhile");
        });
        support_.addTask(kQueueA, queuedMeanwhile);
        std::this_thread::sleep_for(20ms);
        note("in place ends");
    });
    EXPECT_TRUE(ran);
    queuedMeanwhile->waitFor(10s);
    ASSERT_TRUE(queuedMeanwhile->isSuccess());
    EXPECT_NE(queuedThread, caller);
    EXPECT_EQ(order, (std::vector<std::string>{"in place", "in place ends", "queued meanwhile"}));

    // A queue with a running worker refuses; once idle again it accepts.
    Latch release;
    auto blocker = task([&] { release.await(10s); });
    support_.addTask(kQueueA, blocker);
    EXPECT_FALSE(support_.runNowIfIdle(kQueueA, [&] { note("refused"); }));
    release.open();
    blocker->waitFor(10s);
    bool accepted = false;
    for (int i = 0; i < 1000 && !accepted; ++i) {
        accepted = support_.runNowIfIdle(kQueueA, [] {});
        if (!accepted) std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(accepted);
    EXPECT_EQ(std::count(order.begin(), order.end(), "refused"), 0);

    // A failure passes to the caller and leaves the queue usable.
    EXPECT_THROW(support_.runNowIfIdle(kQueueB, [] { throw std::runtime_error("boom"); }), std::runtime_error);
    auto after = task([] {});
    support_.addTask(kQueueB, after);
    after->waitFor(10s);
    EXPECT_TRUE(after->isSuccess());
}

// An owner waits on these before it destroys what the tasks refer to: idle must mean that no task
// is pending, running or still held by a worker, work run in place included, and the count must
// include every task added.
TEST_F(ExecutorOperationSupportTest, IdleOnlyOnceNoQueueHoldsATaskAnyMore) {
    EXPECT_TRUE(support_.isIdle());
    EXPECT_TRUE(support_.queuesInUse().empty());
    EXPECT_EQ(support_.addedTasks(), 0u);

    Latch release;
    auto blocker = task([&] { release.await(10s); });
    auto behind = task([] {});
    support_.addTask(kQueueA, blocker);
    support_.addTask(kQueueA, behind);
    EXPECT_FALSE(support_.isIdle());
    EXPECT_EQ(support_.addedTasks(), 2u);
    EXPECT_EQ(support_.queuesInUse(), (std::vector<int>{kQueueA}));
    release.open();
    behind->waitFor(10s);
    ASSERT_TRUE(behind->isSuccess());
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!support_.isIdle() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(support_.isIdle());
    EXPECT_EQ(blocker.use_count(), 1) << "idle while a worker still held a task";
    EXPECT_EQ(behind.use_count(), 1) << "idle while a worker still held a task";

    bool idleInPlace = true;
    EXPECT_TRUE(support_.runNowIfIdle(kQueueB, [&] { idleInPlace = support_.isIdle(); }));
    EXPECT_FALSE(idleInPlace);
    EXPECT_TRUE(support_.isIdle());
    EXPECT_EQ(support_.addedTasks(), 2u) << "work run in place is not an added task";
}

TEST_F(ExecutorOperationSupportTest, FailingTasksCompleteUnsuccessfullyAndTheQueueGoesOn) {
    auto raising = task([] { throw platform::IOException("socket closed"); });
    std::shared_ptr<LambdaTask> recording;
    recording = task([&] { recording->setLastError(std::make_exception_ptr(std::runtime_error("recorded"))); });
    // A task whose run itself escapes, and a missing task, must not stop the queue either.
    struct EscapingTask : ConnectionAwareTask {
        using ConnectionAwareTask::ConnectionAwareTask;
        void run() override { throw std::runtime_error("escaped"); }
        void doTask() override {}
    };
    auto escaping = std::make_shared<EscapingTask>(connection_);
    auto next = task([] {});

    support_.addTask(kQueueA, raising);
    support_.addTask(kQueueA, recording);
    support_.addTask(kQueueA, escaping);
    support_.addTask(kQueueA, nullptr);
    support_.addTask(kQueueA, next);

    next->waitFor(10s);
    ASSERT_TRUE(next->isDone());
    EXPECT_TRUE(next->isSuccess());
    EXPECT_TRUE(raising->isDone());
    EXPECT_FALSE(raising->isSuccess());
    try {
        std::rethrow_exception(raising->getLastError());
    } catch (const platform::IOException& e) {
        EXPECT_STREQ(e.what(), "socket closed");
    }
    EXPECT_TRUE(recording->isDone());
    EXPECT_FALSE(recording->isSuccess());
    EXPECT_FALSE(escaping->isDone());
}

TEST_F(ExecutorOperationSupportTest, OutgoingTasksGoToTheOutQueue) {
    auto t = task([] {});
    support_.addOutgoingTask(t);
    t->waitFor(10s);
    EXPECT_TRUE(t->isSuccess());
}

// A stopped executor refuses the worker; once a new executor is in place the queue must work again.
TEST_F(ExecutorOperationSupportTest, RefusedWorkerLeavesTheQueueUsable) {
    pool_->shutdownNow();
    ASSERT_TRUE(pool_->awaitTermination(10'000));
    auto refused = task([] {});
    EXPECT_THROW(support_.addTask(kQueueA, refused), platform::RejectedExecutionException);
    EXPECT_FALSE(refused->isDone());

    pool_ = platform::newCachedThreadPool("ssh-test-2", 1'000);
    context_.setExecutorService(pool_);
    auto later = task([] {});
    support_.addTask(kQueueA, later);
    later->waitFor(10s);
    EXPECT_TRUE(later->isDone());
    EXPECT_FALSE(refused->isDone()) << "the refused task was left in the queue";
}

TEST(ExecutorOperationSupportManualTest, WorkerDroppedByAStoppingExecutorIsReplaced) {
    ConnectionManager manager("manual");
    auto connection = std::make_shared<FakeConnection>(manager);
    auto executor = std::make_shared<ManualExecutor>();
    SwappableContext context(executor);
    TestSupport support("manual-protocol", context);

    auto first = std::make_shared<LambdaTask>(connection, [] {});
    support.addTask(kQueueA, first);
    EXPECT_EQ(executor->submitted(), 1);
    executor->dropAll();  // finished without ever running

    auto second = std::make_shared<LambdaTask>(connection, [] {});
    support.addTask(kQueueA, second);
    EXPECT_EQ(executor->submitted(), 2);
    executor->runAll();
    EXPECT_TRUE(first->isSuccess());
    EXPECT_TRUE(second->isSuccess());
}

// Tasks hold their connection, and the connection holds the support with its queues: tasks left
// waiting for a worker that a stopped executor dropped would keep all of it alive for good.
TEST(ExecutorOperationSupportManualTest, TasksOfAWorkerAStoppedExecutorDroppedAreLetGo) {
    ConnectionManager manager("manual");
    auto connection = std::make_shared<FakeConnection>(manager);
    auto executor = std::make_shared<ManualExecutor>();
    SwappableContext context(executor);
    TestSupport support("manual-protocol", context);

    std::weak_ptr<LambdaTask> waiting;
    {
        auto task = std::make_shared<LambdaTask>(connection, [] {});
        waiting = task;
        support.addTask(kQueueA, task);
    }
    ASSERT_FALSE(waiting.expired()) << "the queue holds the task for its worker";
    executor->shutdownNow();
    EXPECT_TRUE(waiting.expired()) << "the task waited for a worker that can never come";
    EXPECT_TRUE(support.isIdle());
}

TEST(ExecutorOperationSupportManualTest, TwoCleanupsSubmitOneCleanupJobAndQueueBothFinalTasks) {
    ConnectionManager manager("manual");
    auto connection = std::make_shared<FakeConnection>(manager);
    auto executor = std::make_shared<ManualExecutor>();
    SwappableContext context(executor);
    TestSupport support("manual-protocol", context);
    std::vector<std::string> ran;
    auto make = [&](std::string name) {
        return std::make_shared<LambdaTask>(connection, [&ran, name] { ran.push_back(name); });
    };

    support.addTask(ExecutorOperationSupport::incomingQueue(), make("pending"));
    ASSERT_EQ(executor->submitted(), 1);  // the in queue's worker, not yet run
    EXPECT_FALSE(support.isCleanedUp());

    auto final1 = make("final1");
    auto final2 = make("final2");
    support.cleanupOperations(final1);
    EXPECT_TRUE(support.isCleanedUp());
    EXPECT_EQ(executor->submitted(), 3);  // + the clean-up job + the events queue's worker
    support.cleanupOperations(final2);
    EXPECT_EQ(executor->submitted(), 3);  // no second clean-up; final2 joins the waiting events queue

    executor->runAll();
    EXPECT_EQ(ran, (std::vector<std::string>{"pending", "final1", "final2"}));
    EXPECT_TRUE(final1->isSuccess());
    EXPECT_TRUE(final2->isSuccess());

    auto afterwards = make("afterwards");
    support.addTask(ExecutorOperationSupport::eventsQueue(), afterwards);
    executor->runAll();
    EXPECT_TRUE(afterwards->isSuccess());
}

// The clean-up job waits for the worker it was made for; on a real pool that ends with the worker.
TEST_F(ExecutorOperationSupportTest, CleanupWaitsForTheRunningWorker) {
    Latch release;
    auto blocker = task([&] { release.await(10s); });
    support_.addTask(kQueueA, blocker);
    auto final = task([] {});
    support_.cleanupOperations(final);
    final->waitFor(10s);
    EXPECT_TRUE(final->isSuccess());  // the events queue is not held up by the blocked queue
    EXPECT_FALSE(blocker->isDone());
    release.open();
    blocker->waitFor(10s);
    EXPECT_TRUE(blocker->isSuccess());
}

}  // namespace
}  // namespace common::ssh
