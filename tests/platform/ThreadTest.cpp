#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "platform/Errors.h"
#include "platform/Thread.h"

namespace platform {
namespace {

using namespace std::chrono_literals;

TEST(ThreadTest, KeepsNamesLongerThanTheOsLimit) {
    const std::string name = "a-thread-name-well-beyond-fifteen-bytes";
    std::string seen;
    Thread t(
        name, [&] { seen = Thread::currentName(); }, true);
    EXPECT_EQ(t.getName(), name);
    EXPECT_TRUE(t.isDaemon());
    EXPECT_FALSE(t.joinable());
    t.start();
    EXPECT_TRUE(t.joinable());
    t.join();
    EXPECT_EQ(seen, name);

    std::string unnamed;
    std::thread plain([&] { unnamed = Thread::currentName(); });
    plain.join();
    EXPECT_EQ(unnamed.rfind("thread-", 0), 0u) << unnamed;

    std::string renamed;
    std::thread other([&] {
        Thread::setCurrentName("renamed-worker-with-long-name");
        renamed = Thread::currentName();
    });
    other.join();
    EXPECT_EQ(renamed, "renamed-worker-with-long-name");
}

TEST(ThreadTest, StartingTwiceFails) {
    Thread t("once", [] {});
    t.start();
    EXPECT_THROW(t.start(), IllegalStateException);
    t.join();
    EXPECT_THROW(t.start(), IllegalStateException);
}

TEST(ThreadTest, InterruptEndsASleepAndClearsTheFlag) {
    std::atomic<bool> sleeping{false};
    bool threw = false;
    bool flagAfter = true;
    Thread t("sleeper", [&] {
        sleeping = true;
        try {
            Thread::sleepFor(60'000);
        } catch (const InterruptedException&) {
            threw = true;
        }
        flagAfter = Thread::interrupted();
    });
    t.start();
    while (!sleeping)
        std::this_thread::sleep_for(1ms);
    auto begin = std::chrono::steady_clock::now();
    t.interrupt();
    // The flag is not looked at here: the sleeper may already have woken and cleared it.
    t.join();
    // Far below the sleep, and far above any scheduling delay of a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 20s);
    EXPECT_TRUE(threw);
    EXPECT_FALSE(flagAfter);
}

// An interruptible wait on the caller's own condition: interrupt() ends it long before its limit,
// whether it arrives before the wait begins or while it blocks, and the flag is cleared on the way out.
TEST(InterruptibleWaitTest, InterruptWakesAWaitFarFromItsDeadline) {
    for (const bool interruptFirst : {false, true}) {
        SCOPED_TRACE(interruptFirst ? "interrupted before waiting" : "interrupted while waiting");
        std::mutex mutex;
        std::condition_variable never;
        std::atomic<bool> waiting{false};
        std::atomic<bool> threw{false};
        std::atomic<bool> flagAfter{true};
        Thread t("waiter", [&] {
            if (interruptFirst) {
                while (!Thread::currentInterruptState()->interrupted.load())
                    std::this_thread::sleep_for(1ms);
            }
            std::unique_lock lock(mutex);
            waiting = true;
            try {
                Thread::waitFor(never, lock, 60'000, [] { return false; });
            } catch (const InterruptedException&) {
                threw = true;
                EXPECT_TRUE(lock.owns_lock());
            }
            flagAfter = Thread::interrupted();
        });
        t.start();
        if (!interruptFirst) {
            while (!waiting)
                std::this_thread::sleep_for(1ms);
            // Taking the mutex puts the waiter inside its wait, not before it.
            std::lock_guard lock(mutex);
        }
        const auto begin = std::chrono::steady_clock::now();
        t.interrupt();
        t.join();
        EXPECT_LT(std::chrono::steady_clock::now() - begin, 2s);
        EXPECT_TRUE(threw);
        EXPECT_FALSE(flagAfter);
    }
}

// Interrupts landing at every point of a wait's start: none may be lost, which would leave the
// waiter blocked for its whole minute.
TEST(InterruptibleWaitTest, NoInterruptIsLostAroundTheStartOfAWait) {
    for (int round = 0; round < 200; ++round) {
        std::mutex mutex;
        std::condition_variable never;
        std::atomic<bool> threw{false};
        Thread t("racer", [&] {
            std::unique_lock lock(mutex);
            try {
                Thread::waitFor(never, lock, 60'000, [] { return false; });
            } catch (const InterruptedException&) {
                threw = true;
            }
        });
        t.start();
        if (round % 2 == 1) std::this_thread::yield();
        const auto begin = std::chrono::steady_clock::now();
        t.interrupt();
        t.join();
        ASSERT_LT(std::chrono::steady_clock::now() - begin, 2s) << "round " << round;
        ASSERT_TRUE(threw) << "round " << round;
    }
}

// The wait wakes for notifications and interrupts only: left alone, it tests its condition once
// on entry and once at its end, not every few milliseconds.
TEST(InterruptibleWaitTest, AnIdleWaitDoesNotWakeUntilItsDeadline) {
    std::mutex mutex;
    std::condition_variable cv;
    int tests = 0;
    std::unique_lock lock(mutex);
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_FALSE(Thread::waitFor(cv, lock, 300, [&] {
        ++tests;
        return false;
    }));
    EXPECT_GE(std::chrono::steady_clock::now() - begin, 300ms);
    EXPECT_LE(tests, 4);
}

// A condition that holds wins over an interrupt, which then stays pending for the next wait.
TEST(InterruptibleWaitTest, AReadyConditionReturnsAndKeepsTheInterruptPending) {
    std::mutex mutex;
    std::condition_variable cv;
    std::unique_lock lock(mutex);
    Thread::currentInterruptState()->interrupted = true;
    EXPECT_TRUE(Thread::waitFor(cv, lock, 60'000, [] { return true; }));
    EXPECT_THROW(Thread::waitFor(cv, lock, 60'000, [] { return false; }), InterruptedException);
    EXPECT_FALSE(Thread::interrupted());
    EXPECT_FALSE(Thread::waitFor(cv, lock, 0, [] { return false; }));
    bool ready = false;
    std::thread notifier([&] {
        std::lock_guard guard(mutex);
        ready = true;
        cv.notify_all();
    });
    Thread::wait(cv, lock, [&] { return ready; });
    notifier.join();
}

TEST(ThreadTest, InterruptedTestsAndClearsTheCallingThreadsFlag) {
    Thread::interrupted();
    EXPECT_NO_THROW(Thread::checkInterrupted());
    Thread::currentInterruptState()->interrupted = true;
    EXPECT_TRUE(Thread::interrupted());
    EXPECT_FALSE(Thread::interrupted());
    Thread::currentInterruptState()->interrupted = true;
    EXPECT_THROW(Thread::checkInterrupted(), InterruptedException);
    EXPECT_NO_THROW(Thread::checkInterrupted());
    Thread::sleepFor(0);
    Thread::sleepFor(-5);
}

TEST(ThreadTest, AFailureEscapingTheBodyIsReportedNotFatal) {
    ::testing::internal::CaptureStderr();
    {
        Thread t("thrower", [] { throw std::runtime_error("body failed on purpose"); });
        t.start();
    }  // the destructor joins
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Exception in thread \"thrower\" runtime_error: body failed on purpose"), std::string::npos)
        << err;
}

}  // namespace
}  // namespace platform
